import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';

import { AuthService } from '../../core/auth/auth.service';
import { DeepLinkService } from '../../core/deep-link/deep-link.service';
import { SplashComponent } from './splash.component';

@Component({ template: '' })
class StubPageComponent {}

describe('SplashComponent', () => {
  let auth: { hasToken: ReturnType<typeof vi.fn>; validateToken: ReturnType<typeof vi.fn> };

  beforeEach(() => {
    vi.useFakeTimers();
    auth = { hasToken: vi.fn(async () => true), validateToken: vi.fn(async () => true) };
    TestBed.configureTestingModule({
      providers: [
        provideRouter([{ path: '**', component: StubPageComponent }]),
        { provide: AuthService, useValue: auth },
      ],
    });
  });

  afterEach(() => vi.useRealTimers());

  async function start() {
    const router = TestBed.inject(Router);
    await router.navigateByUrl('/splash');
    const fixture = TestBed.createComponent(SplashComponent);
    fixture.detectChanges();
    const el = fixture.nativeElement as HTMLElement;
    return { fixture, router, el };
  }

  it('reveals at 120 ms, is ready at 400 ms and decides at 1,500 ms', async () => {
    const { fixture, router, el } = await start();
    const splash = () => {
      fixture.detectChanges();
      return el.querySelector('.splash')!.classList;
    };
    await vi.advanceTimersByTimeAsync(119);
    expect(splash().contains('visible')).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(splash().contains('visible')).toBe(true);
    expect(el.querySelector('.brand')!.classList.contains('shown')).toBe(true);
    expect(splash().contains('ready')).toBe(false);
    await vi.advanceTimersByTimeAsync(280);
    expect(splash().contains('ready')).toBe(true);
    expect(el.querySelectorAll('.glass-line').length).toBe(6);
    expect(el.querySelector('img')!.getAttribute('alt')).toBe('Orvalis');
    await vi.advanceTimersByTimeAsync(1_099);
    expect(auth.hasToken).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(router.url).toBe('/main');
  });

  it('without a token goes to "/signup" and asks no one', async () => {
    auth.hasToken.mockResolvedValue(false);
    const { router } = await start();
    await vi.advanceTimersByTimeAsync(1_500);
    expect(router.url).toBe('/signup');
    expect(auth.validateToken).not.toHaveBeenCalled();
  });

  it('a refused token goes to "/login"', async () => {
    auth.validateToken.mockResolvedValue(false);
    const { router } = await start();
    await vi.advanceTimersByTimeAsync(1_500);
    expect(router.url).toBe('/login');
  });

  it('a confirmed sign-in opens the pending link instead of the proxy page', async () => {
    TestBed.inject(DeepLinkService).setPendingPath('/main/faq');
    const { router } = await start();
    await vi.advanceTimersByTimeAsync(1_500);
    expect(router.url).toBe('/main/faq');
    expect(TestBed.inject(DeepLinkService).hasPending()).toBe(false);
  });

  it.each(['/splash', '/splash?x=1', '/', '/?src=ext'])(
    'a link to %s leads back here: the screen waits once more, then opens the proxy page',
    async (link) => {
      TestBed.inject(DeepLinkService).setPendingPath(link);
      const { router } = await start();
      await vi.advanceTimersByTimeAsync(1_500);
      expect(auth.validateToken).toHaveBeenCalledTimes(1);
      expect(router.url).not.toBe('/main');
      await vi.advanceTimersByTimeAsync(1_499);
      expect(auth.validateToken).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(auth.validateToken).toHaveBeenCalledTimes(2);
      expect(router.url).toBe('/main');
    },
  );

  it('a link that arrives during the second wait is opened by the second decision', async () => {
    const links = TestBed.inject(DeepLinkService);
    links.setPendingPath('/splash');
    const { router } = await start();
    await vi.advanceTimersByTimeAsync(1_500);
    links.setPendingPath('/main/faq');
    await vi.advanceTimersByTimeAsync(1_500);
    expect(router.url).toBe('/main/faq');
  });

  it('the second wait ends with the screen', async () => {
    TestBed.inject(DeepLinkService).setPendingPath('/splash');
    const { fixture, router } = await start();
    await vi.advanceTimersByTimeAsync(1_500);
    fixture.destroy();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(auth.validateToken).toHaveBeenCalledTimes(1);
    expect(router.url).toBe('/splash');
  });

  it('leaving early cancels the animation but not the decision', async () => {
    const { fixture, router } = await start();
    fixture.destroy();
    await vi.advanceTimersByTimeAsync(1_500);
    expect(router.url).toBe('/main');
  });
});
