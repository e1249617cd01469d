// The page bridge of the GTK window, injected into the top frame of window "main" at document
// start, before any script of the page runs. It defines the one global `window.__KESTRILO__`; the message
// protocol it speaks is described in kestrilo/shell/bridge_protocol.hpp.
//
//   page -> native   the text {"kind": "invoke", "id": <call id>, "cmd": <command>, "args":
//                    <object>}, dispatched on the top document as the cancelable event
//                    "kestrilo:invoke" with the text as its detail. The window's relay, in a
//                    script world that no page script can enter, takes it (cancels it) and
//                    posts it to the native side; an event nobody took means there is no
//                    channel. Where the page itself defines
//                    window.webkit.messageHandlers.kestrilo (a test harness playing the native
//                    side), the text goes there instead. The native side takes the page's
//                    origin from the web view, never from the message.
//   native -> page   window.__KESTRILO__.__receive(<message object>):
//                    {"kind": "reply", "id", "ok": true, "value"} resolves call `id`,
//                    {"kind": "reply", "id", "ok": false, "error"} rejects it,
//                    {"kind": "event", "event", "listener", "payload"} goes to the handler
//                    registered under that listener number for that event name (a channel
//                    takes whatever the native side sends it).
//
// Listeners belong to the document: the native side forgets a window's listeners when it shows
// a new document, so after a reload numbers start again without reaching the old handlers. A
// document that the web view brings back from its back-forward cache registers its listeners
// again.
//
// The global:
//   invoke(cmd, args) -> Promise of the reply's value
//   listen(event, handler) -> Promise of an unlisten function; registers the handler with the
//                    event plugin; the handler gets {event, id: <listener>, payload}
//   channel(handler) -> listener number of a handler that only the native side addresses
//                    (progress of a long command: the number is passed as an argument);
//   closeChannel(listener) drops it.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__KESTRILO__')) return;

  // Held from the start so that a page script cannot swap the channel later.
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.kestrilo;
  const nativePost = native ? native.postMessage.bind(native) : null;
  const topDocument = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Invoke = CustomEvent;
  // Posts one message; false when no channel took it.
  const post = nativePost
    ? (text) => {
        nativePost(text);
        return true;
      }
    : (text) =>
        !dispatch.call(
          topDocument,
          new Invoke('kestrilo:invoke', { detail: text, cancelable: true }),
        );
  const pending = new Map();
  const listeners = new Map();
  let lastCall = 0;
  let lastListener = 0;

  const next = (n) => (n >= Number.MAX_SAFE_INTEGER ? 1 : n + 1);

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (typeof cmd !== 'string' || cmd.length === 0) {
        reject('command name must be a non-empty string');
        return;
      }
      lastCall = next(lastCall);
      const id = lastCall;
      let text;
      try {
        text = JSON.stringify({ kind: 'invoke', id, cmd, args: args === undefined ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve, reject });
      try {
        if (!post(text)) {
          pending.delete(id);
          reject('the native channel is not available');
        }
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  // `event` is the name the handler listens for; null for a channel.
  function register(event, handler) {
    lastListener = next(lastListener);
    listeners.set(lastListener, { event, handler });
    return lastListener;
  }

  function channel(handler) {
    return register(null, handler);
  }

  function closeChannel(listener) {
    listeners.delete(listener);
  }

  async function listen(event, handler) {
    const listener = register(event, handler);
    try {
      await invoke('plugin:event|listen', { event, listener });
    } catch (error) {
      closeChannel(listener);
      throw error;
    }
    let listening = true;
    return () => {
      if (!listening) return;
      listening = false;
      closeChannel(listener);
      invoke('plugin:event|unlisten', { event, listener }).catch((error) =>
        console.error('Failed to stop listening:', error),
      );
    };
  }

  function __receive(message) {
    if (!message || typeof message !== 'object') return;
    if (message.kind === 'reply') {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value === undefined ? null : message.value);
      else call.reject(message.error);
    } else if (message.kind === 'event') {
      const entry = listeners.get(message.listener);
      if (!entry || (entry.event !== null && entry.event !== message.event)) return;
      try {
        entry.handler({ event: message.event, id: message.listener, payload: message.payload });
      } catch (error) {
        console.error('Event handler failed:', error);
      }
    }
  }

  // Back from the back-forward cache: the native side forgot this document's listeners when
  // the window showed the next one.
  window.addEventListener(
    'pageshow',
    (event) => {
      if (!event.persisted) return;
      for (const [listener, entry] of listeners) {
        if (entry.event === null) continue;
        invoke('plugin:event|listen', { event: entry.event, listener }).catch((error) =>
          console.error('Failed to listen again:', error),
        );
      }
    },
    true,
  );

  Object.defineProperty(window, '__KESTRILO__', {
    value: Object.freeze({ invoke, listen, channel, closeChannel, __receive }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
