// The native side of the page bridge, played inside the page. It is installed
// before the real bridge script, which picks up `window.webkit.messageHandlers
// .kestrilo` as its channel, so the page talks the same protocol as in the
// application window. Settings come from `window.__fakeNativeSettings`
// (set by the harness): `pendingDeepLink`, `update` (null or update metadata),
// `failCommands` (names that reject), `savePath` (the save dialog's answer;
// null: cancelled).
// Tests read `window.__fakeNative.calls` and `.files` (every text-file write)
// and call `window.__fakeNative.emit`.
(() => {
  const settings = window.__fakeNativeSettings || {};
  const calls = [];
  const files = [];
  const listeners = [];
  let nextEventId = 1;
  let pendingDeepLink = settings.pendingDeepLink ?? null;

  const receive = (message) => window.__KESTRILO__.__receive(message);
  const reply = (id, ok, value) =>
    setTimeout(
      () =>
        receive(
          ok
            ? { kind: 'reply', id, ok: true, value: value === undefined ? null : value }
            : { kind: 'reply', id, ok: false, error: value },
        ),
      0,
    );

  const commands = {
    consume_pending_deep_link() {
      const link = pendingDeepLink;
      pendingDeepLink = null;
      return link;
    },
    'plugin:event|listen'(args) {
      const eventId = nextEventId++;
      listeners.push({ event: args.event, eventId, listener: args.listener });
      return eventId;
    },
    'plugin:event|unlisten'(args) {
      const at = listeners.findIndex((l) => l.listener === args.listener);
      if (at >= 0) listeners.splice(at, 1);
      return null;
    },
    'plugin:opener|open_url'() {
      return null;
    },
    'plugin:updater|check'() {
      return settings.update ?? null;
    },
    'plugin:updater|download_and_install'(args) {
      const send = (payload) =>
        receive({ kind: 'event', event: 'channel', listener: args.onEvent, payload });
      send({ event: 'Started', data: { contentLength: 1000 } });
      send({ event: 'Progress', data: { chunkLength: 400 } });
      return null;
    },
    'plugin:process|restart'() {
      return null;
    },
    // The check answers at once; a test emits its "proxy-progress" event itself.
    check_proxies_native_async() {
      return null;
    },
    'plugin:dialog|save'() {
      return settings.savePath ?? null;
    },
    'plugin:fs|write_text_file'(args) {
      files.push({ path: args.path, contents: args.contents, baseDir: args.baseDir ?? null });
      return null;
    },
  };

  window.webkit = {
    messageHandlers: {
      kestrilo: {
        postMessage(text) {
          const { kind, id, cmd, args } = JSON.parse(text);
          if (kind !== 'invoke') return;
          calls.push({ cmd, args });
          if ((settings.failCommands || []).includes(cmd) || !(cmd in commands)) {
            reply(id, false, `Command ${cmd} not found`);
            return;
          }
          try {
            reply(id, true, commands[cmd](args || {}));
          } catch (error) {
            reply(id, false, String(error));
          }
        },
      },
    },
  };

  window.__fakeNative = {
    calls,
    files,
    listenerCount: (event) => listeners.filter((l) => l.event === event).length,
    emit(event, payload) {
      for (const l of listeners.filter((x) => x.event === event)) {
        receive({ kind: 'event', event, listener: l.listener, payload });
      }
    },
  };
})();
