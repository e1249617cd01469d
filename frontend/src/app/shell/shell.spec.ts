import {
  BaseDirectory,
  PROXY_PROGRESS_EVENT,
  check,
  checkProxies,
  consumePendingDeepLink,
  invoke,
  isInShell,
  listen,
  onProxyProgress,
  openUrl,
  relaunch,
  save,
  writeTextFile,
} from '.';
import { DownloadEvent } from './updater';
import { FakeShellBridge } from './testing/fake-bridge';

describe('shell bridge wrapper', () => {
  let fake: FakeShellBridge;

  beforeEach(() => {
    fake = new FakeShellBridge().install();
  });

  afterEach(() => fake.uninstall());

  it('fails clearly outside the application window', async () => {
    fake.uninstall();
    expect(isInShell()).toBe(false);
    await expect(invoke('consume_pending_deep_link')).rejects.toThrow(/bridge is not available/);
  });

  it('passes application commands by name and resolves with the reply', async () => {
    fake.on('consume_pending_deep_link', () => 'kestrilo://main/faq');
    await expect(invoke<string | null>('consume_pending_deep_link')).resolves.toBe(
      'kestrilo://main/faq',
    );
    expect(fake.calls).toEqual([{ cmd: 'consume_pending_deep_link', args: {} }]);
  });

  it('rejects with the native error text', async () => {
    fake.on('check_proxies_native_async', () => Promise.reject('invalid args `token`'));
    await expect(invoke('check_proxies_native_async', { token: 1 })).rejects.toBe(
      'invalid args `token`',
    );
  });

  it.each([
    [
      'save',
      () => save({ defaultPath: 'proxies.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] }),
      'plugin:dialog|save',
      { defaultPath: 'proxies.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] },
    ],
    [
      'writeTextFile',
      () => writeTextFile('/tmp/p.json', '[]', { baseDir: BaseDirectory.Document }),
      'plugin:fs|write_text_file',
      { path: '/tmp/p.json', contents: '[]', baseDir: 'Document' },
    ],
    [
      'openUrl',
      () => openUrl('https://example.org/'),
      'plugin:opener|open_url',
      { url: 'https://example.org/' },
    ],
    ['relaunch', () => relaunch(), 'plugin:process|restart', {}],
    [
      'checkProxies',
      () =>
        checkProxies({
          proxies: ['1.2.3.4:80'],
          protocol: 'socks5',
          token: null,
          apiBaseUrl: 'https://api.example.org/api',
        }),
      'check_proxies_native_async',
      {
        proxies: ['1.2.3.4:80'],
        protocol: 'socks5',
        token: null,
        apiBaseUrl: 'https://api.example.org/api',
      },
    ],
    ['consumePendingDeepLink', () => consumePendingDeepLink(), 'consume_pending_deep_link', {}],
  ] as const)('%s sends its command with its arguments', async (_name, call, cmd, args) => {
    fake.on(cmd, () => null);
    await call();
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  it('takes the pending deep link once', async () => {
    let pending: string | null = 'kestrilo://main/faq';
    fake.on('consume_pending_deep_link', () => {
      const link = pending;
      pending = null;
      return link;
    });
    await expect(consumePendingDeepLink()).resolves.toBe('kestrilo://main/faq');
    await expect(consumePendingDeepLink()).resolves.toBeNull();
  });

  it('rejects a check the native side refuses, with its error text', async () => {
    fake.on('check_proxies_native_async', () => Promise.reject('invalid args `proxies`'));
    await expect(
      checkProxies({ proxies: [], protocol: 'http', token: 't', apiBaseUrl: '' }),
    ).rejects.toBe('invalid args `proxies`');
  });

  it('listens for the check event by its one name', async () => {
    const seen: unknown[] = [];
    const unlisten = await onProxyProgress((e) => seen.push(e.payload));
    expect(PROXY_PROGRESS_EVENT).toBe('proxy-progress');
    fake.emit('proxy-progress', { body: [] });
    fake.emit('deep-link:received', { url: 'kestrilo://x' });
    expect(seen).toEqual([{ body: [] }]);
    unlisten();
  });

  it('answers null when the save dialog is cancelled', async () => {
    fake.on('plugin:dialog|save', () => null);
    await expect(save()).resolves.toBeNull();
    fake.on('plugin:dialog|save', () => '/home/u/proxies.json');
    await expect(save()).resolves.toBe('/home/u/proxies.json');
  });

  describe('listen', () => {
    it('delivers every emission of its event until unlistened', async () => {
      const seen: unknown[] = [];
      const unlisten = await listen<{ body: unknown[] }>('proxy-progress', (e) =>
        seen.push(e.payload),
      );
      expect(fake.calls[0]).toEqual({
        cmd: 'plugin:event|listen',
        args: { event: 'proxy-progress', listener: expect.any(Number) },
      });
      fake.emit('proxy-progress', { body: [1] });
      fake.emit('deep-link:received', { url: 'kestrilo://x' });
      fake.emit('proxy-progress', { body: [2] });
      expect(seen).toEqual([{ body: [1] }, { body: [2] }]);

      unlisten();
      unlisten();
      await Promise.resolve();
      fake.emit('proxy-progress', { body: [3] });
      expect(seen).toHaveLength(2);
      expect(fake.listenerCount('proxy-progress')).toBe(0);
      expect(fake.calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toHaveLength(1);
      expect(fake.openChannels()).toBe(0);
    });

    it('rejects a refused listener and leaves no callback behind', async () => {
      fake.on('plugin:event|listen', () => {
        throw 'event.listen not allowed';
      });
      await expect(listen('proxy-progress', () => undefined)).rejects.toBe(
        'event.listen not allowed',
      );
      expect(fake.openChannels()).toBe(0);
    });
  });

  describe('updater', () => {
    it('answers null when the feed offers nothing', async () => {
      fake.on('plugin:updater|check', () => null);
      await expect(check()).resolves.toBeNull();
    });

    it('reports download progress through a channel that ends with the call', async () => {
      fake.on('plugin:updater|check', () => ({
        currentVersion: '1.4.0',
        version: '1.5.0',
      }));
      fake.on('plugin:updater|download_and_install', (args) => {
        const channel = Number(args['onEvent']);
        fake.send(channel, 'updater', { event: 'Started', data: { contentLength: 10 } });
        fake.send(channel, 'updater', { event: 'Progress', data: { chunkLength: 4 } });
        fake.send(channel, 'updater', { event: 'Finished' });
        return null;
      });
      const update = await check();
      expect(update?.version).toBe('1.5.0');
      const events: DownloadEvent[] = [];
      await update!.downloadAndInstall((e) => events.push(e));
      expect(events.map((e) => e.event)).toEqual(['Started', 'Progress', 'Finished']);
      expect(fake.calls.at(-1)).toEqual({
        cmd: 'plugin:updater|download_and_install',
        args: { version: '1.5.0', onEvent: expect.any(Number) },
      });
      expect(fake.openChannels()).toBe(0);
    });

    it('drops the channel when the install fails', async () => {
      fake.on('plugin:updater|check', () => ({
        currentVersion: '1.4.0',
        version: '2.0.0',
      }));
      fake.on('plugin:updater|download_and_install', () => Promise.reject('signature mismatch'));
      const update = await check();
      await expect(update!.downloadAndInstall()).rejects.toBe('signature mismatch');
      expect(fake.openChannels()).toBe(0);
    });
  });
});
