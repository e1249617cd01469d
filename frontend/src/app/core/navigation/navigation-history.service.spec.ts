import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';

import { GoBackComponent } from '../../shared/components/go-back/go-back.component';
import { NavigationHistoryService } from './navigation-history.service';

@Component({ template: '' })
class PageComponent {}

@Component({
  imports: [GoBackComponent],
  template: `<app-go-back [direct]="direct" fallbackUrl="/main/account" />`,
})
class BackHostComponent {
  direct = false;
}

function setup() {
  TestBed.configureTestingModule({
    providers: [provideRouter([{ path: '**', component: PageComponent }])],
  });
  const router = TestBed.inject(Router);
  const history = TestBed.inject(NavigationHistoryService);
  return { router, history };
}

async function visit(router: Router, ...urls: string[]) {
  for (const url of urls) await router.navigateByUrl(url);
}

describe('NavigationHistoryService', () => {
  it('keeps the last four pages and walks back without recording the walk', async () => {
    const { router, history } = setup();
    history.init();
    history.init(); // only the first call counts
    await visit(router, '/a', '/b', '/c', '/d', '/e');
    expect(history.history()).toEqual(['/b', '/c', '/d', '/e']);

    const replace = vi.spyOn(router, 'navigateByUrl');
    await history.goBack();
    expect(router.url).toBe('/d');
    expect(replace).toHaveBeenCalledWith('/d', { replaceUrl: true });
    expect(history.history()).toEqual(['/b', '/c', '/d']);

    await visit(router, '/d', '/x');
    expect(history.history()).toEqual(['/b', '/c', '/d', '/x']);
  });

  it('with one entry goes to the fall-back and does not record it', async () => {
    const { router, history } = setup();
    await router.navigateByUrl('/only');
    history.init();
    expect(history.history()).toEqual(['/only']);
    await history.goBack();
    expect(router.url).toBe('/main');
    expect(history.history()).toEqual(['/only']);
    await history.goBack('/signup');
    expect(router.url).toBe('/signup');
  });

  it('records the final URL after redirects', async () => {
    TestBed.configureTestingModule({
      providers: [
        provideRouter([
          { path: 'old', redirectTo: 'new' },
          { path: '**', component: PageComponent },
        ]),
      ],
    });
    const router = TestBed.inject(Router);
    const history = TestBed.inject(NavigationHistoryService);
    history.init();
    await router.navigateByUrl('/old');
    expect(history.history()).toEqual(['/', '/new']);
  });
});

describe('GoBackComponent', () => {
  async function renderAt(direct: boolean) {
    const { router, history } = setup();
    history.init();
    await visit(router, '/a', '/b');
    const fixture = TestBed.createComponent(BackHostComponent);
    fixture.componentInstance.direct = direct;
    fixture.detectChanges();
    const button = fixture.nativeElement.querySelector('button.go-back-btn') as HTMLButtonElement;
    return { router, history, button };
  }

  it('shows "← Go Back" and walks the history back', async () => {
    const { router, button } = await renderAt(false);
    expect(button.type).toBe('button');
    expect(button.querySelector('.arrow')?.textContent).toBe('←');
    expect(button.textContent?.trim()).toBe('←Go Back');
    button.click();
    await new Promise((r) => setTimeout(r));
    expect(router.url).toBe('/a');
  });

  it('with `direct` goes to its fall-back and leaves the history alone', async () => {
    const { router, history, button } = await renderAt(true);
    const before = history.history();
    button.click();
    await new Promise((r) => setTimeout(r));
    expect(router.url).toBe('/main/account');
    expect(history.history()).toEqual([...before, '/main/account']);
  });
});
