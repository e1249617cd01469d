/**
 * The page bridge: the one global object that the native shell injects into the page at
 * document start. This module is the only place in the front end that touches it; every
 * other module goes through the typed functions of this folder.
 *
 * The global (its script: native/shell/scripts/bridge.js):
 * - `invoke(cmd, args)`: a promise that the native reply resolves or rejects. Application
 *   commands go by their names, plugin commands as "plugin:<plugin>|<command>".
 * - `listen(event, handler)`: registers the handler with the event plugin; resolves with the
 *   function that ends the listening.
 * - `channel(handler)` / `closeChannel(id)`: a handler that only the native side addresses by
 *   number, for the progress messages of a long command.
 */
export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface KestriloBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<() => void>;
  channel(handler: (event: BridgeEvent) => void): number;
  closeChannel(id: number): void;
}

export const BRIDGE_GLOBAL = '__KESTRILO__';

function found(): KestriloBridge | undefined {
  return (globalThis as { [BRIDGE_GLOBAL]?: KestriloBridge })[BRIDGE_GLOBAL];
}

/** The injected bridge; throws when the page runs outside the application (a plain browser). */
export function bridge(): KestriloBridge {
  const global = found();
  if (!global) {
    throw new Error('The Kestrilo shell bridge is not available in this page');
  }
  return global;
}

/** Whether the page runs inside the application's window. */
export function isInShell(): boolean {
  return found() !== undefined;
}
