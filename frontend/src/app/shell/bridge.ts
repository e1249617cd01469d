/**
 * The page bridge: the one global object that the native shell injects into the page at
 * document start. This module is the only place in the front end that touches it; every
 * other module goes through the typed functions of this folder.
 *
 * Protocol (page side; the injected script in native/shell/scripts/bridge.js implements it):
 * - `invoke(cmd, args)` posts one JSON message {id, cmd, args, origin} to the native side and
 *   returns a promise that the native reply resolves or rejects. Application commands go by
 *   their names, plugin commands as "plugin:<plugin>|<command>".
 * - `transformCallback(fn, once)` registers a page function under a numeric id that the native
 *   side may call later (event listeners, progress channels); `unregisterCallback(id)` drops it.
 */
export interface KestriloBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

export const BRIDGE_GLOBAL = '__KESTRILO__';

declare global {
  interface Window {
    [BRIDGE_GLOBAL]?: KestriloBridge;
  }
}

/** The injected bridge; throws when the page runs outside the application (a plain browser). */
export function bridge(): KestriloBridge {
  const found = (globalThis as { [BRIDGE_GLOBAL]?: KestriloBridge })[BRIDGE_GLOBAL];
  if (!found) {
    throw new Error('The Kestrilo shell bridge is not available in this page');
  }
  return found;
}

/** Whether the page runs inside the application's window. */
export function isInShell(): boolean {
  return (globalThis as { [BRIDGE_GLOBAL]?: KestriloBridge })[BRIDGE_GLOBAL] !== undefined;
}
