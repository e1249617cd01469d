import { signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';

import { environment } from '../../core/config/environment';
import { RemoteConfigService } from '../../core/config/remote-config.service';
import { FakeShellBridge } from '../../shell/testing/fake-bridge';
import { ForceUpdateComponent, downloadPercent } from './force-update.component';

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise<void>((resolve) => setTimeout(resolve));
};

describe('downloadPercent', () => {
  it.each([
    [5_000_000, 10_000_000, 50],
    [12, 10, 100],
    [5, 0, 0],
    [1, 200, 1], // 0.5 % rounds up
    [1, 300, 0],
  ])('%i of %i bytes is %i %%', (received, expected, percent) => {
    expect(downloadPercent(received, expected)).toBe(percent);
  });
});

describe('ForceUpdateComponent', () => {
  let fake: FakeShellBridge;

  beforeEach(() => {
    fake = new FakeShellBridge().install();
    fake.on('plugin:opener|open_url', () => null);
    fake.on('plugin:process|restart', () => null);
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('<svg></svg>')),
    );
    TestBed.configureTestingModule({
      providers: [
        { provide: RemoteConfigService, useValue: { minSupportedAppVersion: signal('1.5.0') } },
      ],
    });
  });

  afterEach(() => {
    fake.uninstall();
    vi.unstubAllGlobals();
  });

  function render() {
    const fixture = TestBed.createComponent(ForceUpdateComponent);
    fixture.detectChanges();
    const el = fixture.nativeElement as HTMLElement;
    const actions = () => {
      fixture.detectChanges();
      return el.querySelector('.actions')!.textContent!.replace(/\s+/g, ' ').trim();
    };
    return { fixture, el, actions, component: fixture.componentInstance };
  }

  it('announces itself as an alert dialog with both versions', () => {
    const { el, actions } = render();
    const card = el.querySelector('[role="alertdialog"]')!;
    expect(card.getAttribute('aria-labelledby')).toBe('force-update-title');
    expect(el.querySelector('#force-update-title')!.textContent).toBe('Update required');
    expect(el.querySelector('#force-update-message')!.textContent!.trim()).toBe(
      'This version of Kestrilo is no longer supported. Update to keep checking your proxies.',
    );
    expect(Array.from(el.querySelectorAll('.chip')).map((c) => c.textContent)).toEqual([
      environment.appVersion,
      '1.5.0',
    ]);
    expect(actions()).toBe('Update now');
  });

  it('without an update opens the download page and offers "Update now" again', async () => {
    fake.on('plugin:updater|check', () => null);
    const { component, actions } = render();
    const run = component.startUpdate();
    expect(actions()).toBe('Checking for update…');
    await run;
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      'plugin:updater|check',
      'plugin:opener|open_url',
    ]);
    expect(fake.calls[1].args).toEqual({ url: environment.downloadUrl });
    expect(actions()).toBe('Update now');
  });

  it('downloads with progress, installs, restarts; presses meanwhile are ignored', async () => {
    let finish!: () => void;
    fake.on('plugin:updater|check', () => ({ rid: 3, currentVersion: '1.4.0', version: '1.5.0' }));
    fake.on('plugin:updater|download_and_install', (args) => {
      const channel = Number(args['onEvent']);
      fake.send(channel, 'channel', { event: 'Started', data: { contentLength: 10_000_000 } });
      fake.send(channel, 'channel', { event: 'Progress', data: { chunkLength: 5_000_000 } });
      return new Promise<null>((resolve) => (finish = () => resolve(null)));
    });
    const { component, actions, el } = render();
    const run = component.startUpdate();
    await settle();
    expect(actions()).toBe('Downloading update… 50%');
    expect((el.querySelector('.progress-fill') as HTMLElement).style.width).toBe('50%');
    await component.startUpdate(); // ignored while downloading
    expect(fake.calls.filter((c) => c.cmd === 'plugin:updater|check')).toHaveLength(1);

    const channel = Number(
      fake.calls.find((c) => c.cmd === 'plugin:updater|download_and_install')!.args['onEvent'],
    );
    fake.send(channel, 'channel', { event: 'Finished' });
    expect(actions()).toBe('Installing update…');
    finish();
    await run;
    expect(fake.calls.at(-1)!.cmd).toBe('plugin:process|restart');
  });

  it('stays at 0 % without a content length', async () => {
    fake.on('plugin:updater|check', () => ({ rid: 3, currentVersion: '1.4.0', version: '1.5.0' }));
    fake.on('plugin:updater|download_and_install', (args) => {
      fake.send(Number(args['onEvent']), 'channel', { event: 'Started', data: {} });
      fake.send(Number(args['onEvent']), 'channel', {
        event: 'Progress',
        data: { chunkLength: 99 },
      });
      return new Promise(() => undefined);
    });
    const { component, actions } = render();
    void component.startUpdate();
    await settle();
    expect(actions()).toBe('Downloading update… 0%');
  });

  it('a failure shows the error and the manual download', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fake.on('plugin:updater|check', () => Promise.reject('signature mismatch'));
    const { component, actions, el } = render();
    await component.startUpdate();
    expect(log).toHaveBeenCalledWith('[force-update] auto-update failed:', 'signature mismatch');
    expect(actions()).toBe(
      'Auto-update failed. You can download the latest version manually. Download manually',
    );
    expect(el.querySelector('.badge-error app-icon')).not.toBeNull();
    (el.querySelector('.actions app-button button') as HTMLButtonElement).click();
    await settle();
    expect(fake.calls.at(-1)).toEqual({
      cmd: 'plugin:opener|open_url',
      args: { url: environment.downloadUrl },
    });
    expect(actions()).toContain('Download manually');
    log.mockRestore();
  });
});
