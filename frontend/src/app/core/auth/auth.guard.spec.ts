import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { provideHttpClient } from '@angular/common/http';

import { AuthGuard } from './auth.guard';
import { AuthService } from './auth.service';

@Component({ template: '' })
class StubPageComponent {}

describe('AuthGuard', () => {
  beforeEach(() => {
    localStorage.clear();
    TestBed.configureTestingModule({
      providers: [
        provideHttpClient(),
        provideRouter([
          { path: 'login', component: StubPageComponent },
          {
            path: 'main',
            children: [
              { path: 'account', canActivate: [AuthGuard], component: StubPageComponent },
              { path: 'faq', canActivate: [AuthGuard], component: StubPageComponent },
            ],
          },
        ]),
      ],
    });
  });

  it('sends a signed-out user to "/login"', async () => {
    const router = TestBed.inject(Router);
    await router.navigateByUrl('/main/account');
    expect(router.url).toBe('/login');
  });

  it('lets any stored token through, valid or not', async () => {
    localStorage.setItem('ov_token', 'whatever');
    const router = TestBed.inject(Router);
    await router.navigateByUrl('/main/account');
    expect(router.url).toBe('/main/account');
  });

  it('asks again on every move between the children', async () => {
    localStorage.setItem('ov_access_token', 'T');
    const router = TestBed.inject(Router);
    await router.navigateByUrl('/main/account');
    TestBed.inject(AuthService).clearAuthState();
    await router.navigateByUrl('/main/faq');
    expect(router.url).toBe('/login');
  });
});
