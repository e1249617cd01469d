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
//                    registered under that listener number.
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

  function channel(handler) {
    lastListener = next(lastListener);
    listeners.set(lastListener, handler);
    return lastListener;
  }

  function closeChannel(listener) {
    listeners.delete(listener);
  }

  async function listen(event, handler) {
    const listener = channel(handler);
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
      const handler = listeners.get(message.listener);
      if (!handler) return;
      try {
        handler({ event: message.event, id: message.listener, payload: message.payload });
      } catch (error) {
        console.error('Event handler failed:', error);
      }
    }
  }

  Object.defineProperty(window, '__KESTRILO__', {
    value: Object.freeze({ invoke, listen, channel, closeChannel, __receive }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
