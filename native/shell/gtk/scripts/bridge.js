// The page bridge, injected into the top frame of window "main" at document start, before any
// script of the page runs. It defines the one global `window.__KESTRILO__`.
//
// Protocol between the page and the native side:
//   page -> native   window.webkit.messageHandlers.kestrilo.postMessage(text), where text is the
//                    JSON object {"id": <call id>, "cmd": <command>, "args": <object>}.
//                    <command> is an application command's name or "plugin:<plugin>|<command>".
//                    The native side takes the calling page's origin from the web view itself,
//                    never from the message.
//   native -> page   window.__KESTRILO__.__reply(<call id>, <true|false>, <JSON value>)
//                    settles the promise of that call: true resolves with the value, false
//                    rejects with it (an error text).
//                    window.__KESTRILO__.__callback(<callback id>, <JSON value>) calls a function
//                    that the page registered with transformCallback: event listeners get
//                    {"event", "id", "payload"}, progress channels their messages.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__KESTRILO__')) return;

  // Held from the start so that a page script cannot swap the channel later.
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrilo;
  const post = channel ? channel.postMessage.bind(channel) : null;
  const pending = new Map();
  const callbacks = new Map();
  let lastId = 0;

  const nextId = () => {
    lastId = lastId >= Number.MAX_SAFE_INTEGER ? 1 : lastId + 1;
    return lastId;
  };

  const bridge = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        if (typeof cmd !== 'string' || cmd.length === 0) {
          reject('command name must be a non-empty string');
          return;
        }
        if (!post) {
          reject('the native channel is not available');
          return;
        }
        const id = nextId();
        let text;
        try {
          text = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
        } catch (error) {
          reject(String(error));
          return;
        }
        pending.set(id, { resolve, reject });
        try {
          post(text);
        } catch (error) {
          pending.delete(id);
          reject(String(error));
        }
      });
    },

    transformCallback(callback, once) {
      const id = nextId();
      callbacks.set(id, { callback, once: once === true });
      return id;
    },

    unregisterCallback(id) {
      callbacks.delete(id);
    },

    __reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },

    __callback(id, message) {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      try {
        entry.callback(message);
      } catch (error) {
        console.error('Shell callback failed:', error);
      }
    },
  };

  Object.defineProperty(window, '__KESTRILO__', {
    value: Object.freeze(bridge),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
