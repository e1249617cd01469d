import { signal } from '@angular/core';
import { ComponentFixture, TestBed } from '@angular/core/testing';
import { provideRouter } from '@angular/router';

import { AuthService } from '../../core/auth/auth.service';
import { RemoteConfigService } from '../../core/config/remote-config.service';
import { FakeShellBridge } from '../../shell/testing/fake-bridge';
import { CacheService } from './cache/cache.service';
import { MainComponent } from './main.component';
import { ProxyInfo } from './proxy.model';

const ok = (uri: string, score?: number): ProxyInfo => ({
  host: 'h',
  port: '1',
  res: {
    error: false,
    ip: '9.9.9.9',
    ipLeakingError: false,
    proxyUrl: 'x',
    sessionId: '1',
    score,
    quality: 'high',
  },
  session_id: '1',
  type: 'http',
  uri,
  valid: true,
});
const failed = (uri: string): ProxyInfo => ({
  host: 'h',
  port: '1',
  session_id: '2',
  type: 'http',
  uri,
  valid: true,
});

function dragEvent(
  type: string,
  types: string[],
  init: Partial<DragEventInit> = {},
  files: File[] = [],
): DragEvent {
  const event = new Event(type, { bubbles: true, cancelable: true }) as DragEvent;
  const transfer = { types, files, dropEffect: 'none' };
  Object.defineProperty(event, 'dataTransfer', { value: transfer });
  Object.defineProperty(event, 'clientX', { value: init.clientX ?? 100 });
  Object.defineProperty(event, 'clientY', { value: init.clientY ?? 100 });
  return event;
}

describe('MainComponent', () => {
  let fake: FakeShellBridge;
  let fixture: ComponentFixture<MainComponent>;
  let page: MainComponent;
  const auth = { getToken: vi.fn(async () => 'token-1'), refreshUser: vi.fn(async () => {}) };

  async function enter(): Promise<void> {
    fixture = TestBed.createComponent(MainComponent);
    page = fixture.componentInstance;
    fixture.detectChanges();
    await fixture.whenStable();
  }

  const el = () => fixture.nativeElement as HTMLElement;
  const text = () => el().textContent!.replace(/\s+/g, ' ');
  const cache = () => TestBed.inject(CacheService);
  const typeText = (value: string) => {
    page.form.controls.proxyList.setValue(value);
    fixture.detectChanges();
  };
  const checkCalls = () => fake.calls.filter((call) => call.cmd === 'check_proxies_native_async');

  beforeEach(() => {
    localStorage.clear();
    auth.getToken.mockClear();
    auth.refreshUser.mockClear();
    fake = new FakeShellBridge().on('check_proxies_native_async', () => null).install();
    TestBed.configureTestingModule({
      providers: [
        provideRouter([]),
        { provide: AuthService, useValue: auth },
        { provide: RemoteConfigService, useValue: { apiBaseUrl: signal('https://api.test/api') } },
      ],
    });
  });
  afterEach(() => {
    fixture?.destroy();
    fake.uninstall();
    vi.useRealTimers();
  });

  it('parses on every change and marks the input', async () => {
    await enter();
    expect(page.isProxyListValid).toBeNull();
    expect(text()).toContain('0 proxies');
    typeText('   ');
    expect(page.isProxyListValid).toBe(false);
    expect(el().querySelector('textarea')!.classList).toContain('invalid-proxy');
    typeText('h:1');
    expect(page.isProxyListValid).toBe(true);
    expect(text()).toContain('1 proxy');
    expect(el().querySelector('textarea')!.classList).toContain('valid-proxy');
    typeText('h:1\nu:2:a:b');
    expect(text()).toContain('2 proxies');
    expect(cache().getCurrentState()).toMatchObject({
      proxyInput: 'h:1\nu:2:a:b',
      proxyList: [{ proxy: 'h:1' }, { proxy: 'u:2:a:b' }],
    });
  });

  it('writes the text typed last when the page is left before the write came due', async () => {
    await enter();
    typeText('h:1\nh:2');
    expect(localStorage.getItem('kestrilo_cache')).not.toContain('h:2');
    fixture.destroy();
    expect(JSON.parse(localStorage.getItem('kestrilo_cache')!)).toMatchObject({
      proxyInput: 'h:1\nh:2',
      proxyList: [{ proxy: 'h:1' }, { proxy: 'h:2' }],
    });
  });

  it('re-parses on a protocol change without touching the cache or the validity', async () => {
    await enter();
    typeText('h:1\nx');
    page.selectedProtocol = 'socks5';
    expect(page.proxyList.map((p) => p.proxy)).toEqual(['socks5://h:1']);
    expect(cache().getCurrentState().proxyList).toEqual([{ proxy: 'h:1', isValid: true }]);
    expect(page.isProxyListValid).toBe(true);
  });

  it('sends the parse, shows loader rows, then the event fills the table and the cards', async () => {
    await enter();
    typeText('a:1\nb:2:u:p\nc:3');
    page.selectedProtocol = 'socks5';
    await page.startKestrilo();
    fixture.detectChanges();
    expect(checkCalls()).toEqual([
      {
        cmd: 'check_proxies_native_async',
        args: {
          proxies: ['socks5://a:1', 'socks5://u:p@b:2', 'socks5://c:3'],
          protocol: 'socks5',
          token: 'token-1',
          apiBaseUrl: 'https://api.test/api',
        },
      },
    ]);
    expect(el().querySelectorAll('.row.loading')).toHaveLength(3);
    expect(cache().getCurrentState()).toMatchObject({
      isCheckRunning: true,
      isCheckFinished: false,
      results: [],
    });

    fake.emit('proxy-progress', { body: [ok('a:1', 0.2), ok('b:2:u:p', 0.4), failed('c:3')] });
    fixture.detectChanges();
    expect(el().querySelectorAll('.row.body')).toHaveLength(3);
    const cards = Array.from(el().querySelectorAll('.card'), (card) =>
      Array.from(card.children, (part) => part.textContent!.trim()),
    );
    expect(cards).toEqual([
      ['Average Quality Level', 'High'],
      ['Average Risk Score', '30.00%'],
      ['Success Rate', '66.67%'],
    ]);
    const cells = (row: number) =>
      Array.from(el().querySelectorAll('.row.body')[row].children, (cell) =>
        cell.textContent!.trim(),
      );
    expect(cells(0)).toEqual(['a:1', 'OK', '', '9.9.9.9', 'High', '20%']);
    expect(cells(2)).toEqual(['c:3', 'Error', '', '--', '--', '\u2014-']);
    expect(auth.refreshUser).toHaveBeenCalledTimes(1);
    expect(cache().getCurrentState()).toMatchObject({
      isCheckRunning: false,
      isCheckFinished: true,
      proxyStatistics: { avsuccRate: '66.67', avQualityLevel: 'high' },
    });
  });

  it('shows the connection error panel when every entry failed', async () => {
    await enter();
    typeText('a:1');
    await page.startKestrilo();
    fake.emit('proxy-progress', { body: [failed('a:1')] });
    fixture.detectChanges();
    expect(text()).toContain('Connection Error');
    expect(el().querySelector('.cards')).toBeNull();
    expect(text()).toContain('.CSV');
  });

  it('ignores a payload without a list and keeps one listener over several entries', async () => {
    await enter();
    fixture.destroy();
    await enter();
    fixture.destroy();
    await enter();
    expect(fake.listenerCount('proxy-progress')).toBe(1);
    fake.emit('proxy-progress', { status: 'started' });
    fake.emit('proxy-progress', null);
    fake.emit('proxy-progress', { body: 'nope' });
    expect(cache().getCurrentState().isCheckFinished).toBe(false);
    fake.emit('proxy-progress', { body: [ok('a:1')] });
    expect(auth.refreshUser).toHaveBeenCalledTimes(1);
  });

  it('draws every good row beside entries it cannot read, and so does the restored page', async () => {
    await enter();
    typeText('a:1\nb:2\nc:3');
    await page.startKestrilo();
    const forged = { ...ok('b:2'), res: { ...ok('b:2', 0.5).res!, countryCode: '\u{F0E5B}E' } };
    fake.emit('proxy-progress', { body: [null, ok('a:1', 0.2), forged, 'c:3'] });
    fixture.detectChanges();
    const cells = () =>
      Array.from(el().querySelectorAll('.row.body'), (row) =>
        Array.from(row.children, (cell) => cell.textContent!.trim()),
      );
    const drawn = [
      ['', 'Error', '', '--', '--', '\u2014-'],
      ['a:1', 'OK', '', '9.9.9.9', 'High', '20%'],
      ['b:2', 'OK', '\u{F0E5B}E', '9.9.9.9', 'High', '50%'],
      ['', 'Error', '', '--', '--', '\u2014-'],
    ];
    expect(cells()).toEqual(drawn);
    expect(cache().getCurrentState()).toMatchObject({
      isCheckRunning: false,
      isCheckFinished: true,
      proxyStatistics: { avsuccRate: '50.00', avQualityLevel: 'high', avScore: 0.35 },
    });

    fixture.destroy();
    await enter();
    expect(cells()).toEqual(drawn);
  });

  it('does not send an invalid list and clears the running flag when sending fails', async () => {
    await enter();
    typeText('nothing here');
    await page.startKestrilo();
    expect(checkCalls()).toEqual([]);
    expect(page.isProxyListValid).toBe(false);

    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.on('check_proxies_native_async', () => Promise.reject('bridge down'));
    typeText('a:1');
    await page.startKestrilo();
    await fixture.whenStable();
    expect(errors).toHaveBeenCalledWith(expect.stringMatching(/IPC Error:$/), 'bridge down');
    expect(cache().getCurrentState().isCheckRunning).toBe(false);
    expect(page.isTestStarted).toBe(true);
    errors.mockRestore();
  });

  it('"New" goes back to an empty input; a later event still fills the cache; re-entry restores it', async () => {
    await enter();
    typeText('a:1');
    page.selectedProtocol = 'https';
    await page.startKestrilo();
    page.cancel();
    fixture.detectChanges();
    expect(page.isTestStarted).toBe(false);
    expect(page.form.controls.proxyList.value).toBeNull();
    expect(page.isProxyListValid).toBeNull();
    expect(page.selectedProtocol).toBe('https');
    expect(localStorage.getItem('kestrilo_cache')).toBeNull();

    fixture.destroy();
    fake.emit('proxy-progress', { body: [ok('a:1', 0.5)] });
    expect(cache().getCurrentState().isCheckFinished).toBe(true);
    cache().setProxyInput('a:1');
    await enter();
    expect(page.isTestStarted).toBe(true);
    expect(page.selectedProtocol).toBe('http');
    expect(page.form.controls.proxyList.value).toBe('a:1');
    expect(page.isProxyListValid).toBeNull();
    expect(el().querySelectorAll('.row.body')).toHaveLength(1);
  });

  it('clears a running flag that no check of this session can end', async () => {
    cache().updateState({ isCheckRunning: true, proxyInput: 'a:1' });
    await enter();
    expect(page.isTestStarted).toBe(false);
    expect(cache().getCurrentState().isCheckRunning).toBe(false);
  });

  it.each([
    ['list.txt', true],
    ['LIST.TXT', true],
    ['a.b.csv', true],
    ['notes.md', true],
    ['txt', true],
    ['list.json', false],
    ['list.txt.json', false],
    ['list.', false],
  ])('accepts the file %j: %s', async (name, allowed) => {
    await enter();
    expect(page.isAllowedProxyFile(new File([''], name))).toBe(allowed);
  });

  it('loads an accepted file into the input and ignores others', async () => {
    await enter();
    await page.loadProxyFile(new File(['x.json:1'], 'list.json'));
    expect(page.form.controls.proxyList.value).toBe('');
    await page.loadProxyFile(new File(['h:1\nh:2'], 'list.TXT'));
    expect(page.form.controls.proxyList.value).toBe('h:1\nh:2');
    expect(page.proxyList).toHaveLength(2);
    await page.loadProxyFile(null);
    expect(page.form.controls.proxyList.value).toBe('h:1\nh:2');
  });

  it('moves the drop overlay through its states with 220 ms steps', async () => {
    vi.useFakeTimers();
    await enter();
    const overlay = () => el().querySelector('.drop-overlay')!.className;
    window.dispatchEvent(dragEvent('dragenter', ['Files']));
    fixture.detectChanges();
    expect(page.dragOverlayState).toBe('entering');
    expect(overlay()).toContain('is-active');
    vi.advanceTimersByTime(219);
    expect(page.dragOverlayState).toBe('entering');
    vi.advanceTimersByTime(1);
    expect(page.dragOverlayState).toBe('visible');
    // Nested elements: enter twice, leave once: still visible.
    window.dispatchEvent(dragEvent('dragenter', ['Files']));
    window.dispatchEvent(dragEvent('dragleave', ['Files']));
    expect(page.dragOverlayState).toBe('visible');
    // Leaving over the window's edge hides it even though the depth is still 1.
    window.dispatchEvent(dragEvent('dragleave', ['Files'], { clientX: 0 }));
    expect(page.windowDragDepth).toBe(0);
    expect(page.dragOverlayState).toBe('leaving');
    vi.advanceTimersByTime(220);
    expect(page.dragOverlayState).toBe('hidden');
    // Text drags are left alone.
    const textDrag = dragEvent('dragenter', ['text/plain']);
    window.dispatchEvent(textDrag);
    expect(textDrag.defaultPrevented).toBe(false);
    expect(page.dragOverlayState).toBe('hidden');
  });

  it('loads only the first dropped file and ignores drags once a check started', async () => {
    await enter();
    const files = [
      new File(['a:1'], 'one.txt'),
      new File(['b:2'], 'two.txt'),
      new File(['c:3'], 'three.txt'),
    ];
    const drop = dragEvent('drop', ['Files'], {}, files);
    window.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(page.form.controls.proxyList.value).toBe('a:1'));
    await page.startKestrilo();
    const late = dragEvent('dragenter', ['Files']);
    window.dispatchEvent(late);
    expect(late.defaultPrevented).toBe(false);
    expect(page.dragOverlayState).toBe('hidden');
  });
});
