import { Component, WritableSignal, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';

import { AppComponent } from './app.component';
import { AnalyticsService } from './core/analytics/analytics.service';
import { RemoteConfigService } from './core/config/remote-config.service';
import { DeepLinkService, deepLinkToPath } from './core/deep-link/deep-link.service';
import { FakeShellBridge } from './shell/testing/fake-bridge';

@Component({ selector: 'app-stub-page', template: 'page' })
class StubPageComponent {}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise<void>((resolve) => setTimeout(resolve));
};

describe('AppComponent', () => {
  let fake: FakeShellBridge;
  let supported: WritableSignal<boolean>;
  let trackAppOpen: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    fake = new FakeShellBridge().install();
    supported = signal(true);
    trackAppOpen = vi.fn(() => new Promise<void>(() => undefined)); // never answers
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('<svg></svg>')),
    );
    TestBed.configureTestingModule({
      providers: [
        provideRouter([{ path: '**', component: StubPageComponent }]),
        {
          provide: RemoteConfigService,
          useValue: { isVersionSupported: supported, minSupportedAppVersion: signal('9.0.0') },
        },
        { provide: AnalyticsService, useValue: { trackAppOpen } },
      ],
    });
  });

  afterEach(() => {
    fake.uninstall();
    vi.unstubAllGlobals();
  });

  async function start(at: string, pending: string | null = null) {
    fake.on('consume_pending_deep_link', () => pending);
    const router = TestBed.inject(Router);
    await router.navigateByUrl(at);
    const fixture = TestBed.createComponent(AppComponent);
    fixture.detectChanges();
    await settle();
    return {
      fixture,
      router,
      links: TestBed.inject(DeepLinkService),
      el: fixture.nativeElement as HTMLElement,
    };
  }

  it('sends "popup_opened" without waiting and listens on both link roads', async () => {
    await start('/splash');
    expect(trackAppOpen).toHaveBeenCalledTimes(1);
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      'consume_pending_deep_link',
      'plugin:event|listen',
      'plugin:event|listen',
    ]);
    expect(fake.listenerCount('deep-link://new-url')).toBe(1);
    expect(fake.listenerCount('deep-link:received')).toBe(1);
  });

  it('keeps a cold-start link pending while the start screen is up', async () => {
    const { router, links } = await start('/splash', 'kestrilo://main/faq');
    expect(router.url).toBe('/splash');
    await links.navigatePending(router);
    expect(router.url).toBe('/main/faq');
  });

  it.each(['/splash?x=1', '/splash#top', '/?src=ext'])(
    'holds a later link while the start screen is up at %s',
    async (at) => {
      const { router, links } = await start(at);
      fake.emit('deep-link:received', { url: 'kestrilo://main/faq' });
      await settle();
      expect(router.url).toBe(at);
      expect(links.hasPending()).toBe(true);
    },
  );

  it('opens a later launch at once away from the start screen', async () => {
    const { router, links } = await start('/main');
    fake.emit('deep-link:received', { url: 'kestrilo://main/account' });
    await settle();
    expect(router.url).toBe('/main/account');
    expect(links.hasPending()).toBe(false);
  });

  it('two links during the start screen: only the second stays pending', async () => {
    const { router, links } = await start('/');
    fake.emit('deep-link:received', { url: 'kestrilo://main/account' });
    fake.emit('deep-link://new-url', ['kestrilo://main/faq', 'kestrilo://welcome']);
    await settle();
    expect(router.url).toBe('/');
    await links.navigatePending(router);
    expect(router.url).toBe('/main/faq');
  });

  it.each([
    ['kestrilo://', '/'],
    ['kestrilo://welcome', '/welcome'],
    ['/main/faq', '/main/faq'],
  ])('turns %j into the in-app path %j', async (link, path) => {
    const { router } = await start('/main/account');
    fake.emit('deep-link:received', { url: link });
    await settle();
    expect(router.url).toBe(path);
  });

  it('replaces the prefix only when it is written exactly so', () => {
    expect(deepLinkToPath('kestrilo://main/faq')).toBe('/main/faq');
    expect(deepLinkToPath('KESTRILO://main')).toBe('KESTRILO://main');
    expect(deepLinkToPath(' kestrilo://main')).toBe(' kestrilo://main');
  });

  it('ignores payloads without a link', async () => {
    const { router } = await start('/main');
    fake.emit('deep-link:received', { url: '' });
    fake.emit('deep-link:received', null);
    fake.emit('deep-link://new-url', ['']);
    await settle();
    expect(router.url).toBe('/main');
  });

  it('still listens for later launches when the hand-over fails', async () => {
    fake.on('consume_pending_deep_link', () => Promise.reject('not supported'));
    const router = TestBed.inject(Router);
    await router.navigateByUrl('/main');
    TestBed.createComponent(AppComponent).detectChanges();
    await settle();
    expect(fake.listenerCount('deep-link://new-url')).toBe(0);
    fake.emit('deep-link:received', { url: 'kestrilo://main/faq' });
    await settle();
    expect(router.url).toBe('/main/faq');
  });

  it('cancels the context menu everywhere', async () => {
    const { el } = await start('/main');
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    el.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });

  it('shows only the update screen while the version is refused, and back', async () => {
    const { fixture, el } = await start('/main');
    expect(el.querySelector('router-outlet')).not.toBeNull();
    expect(el.querySelector('app-modal-container')).not.toBeNull();
    supported.set(false);
    fixture.detectChanges();
    expect(el.querySelector('router-outlet')).toBeNull();
    expect(el.querySelector('app-modal-container')).toBeNull();
    expect(el.querySelector('app-force-update')).not.toBeNull();
    supported.set(true);
    fixture.detectChanges();
    expect(el.querySelector('app-stub-page')).not.toBeNull();
  });
});
