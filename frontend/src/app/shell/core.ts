import { bridge } from './bridge';

export type InvokeArgs = Record<string, unknown>;

/**
 * Invokes a command of the native side: an application command by its name, or a plugin
 * command as "plugin:<plugin>|<command>". Resolves with the reply's value; rejects with the
 * native error text (or with an Error when the bridge is missing).
 */
export async function invoke<T>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

/** Registers a page function that the native side can call by id; see `bridge.ts`. */
export function transformCallback<T>(callback: (message: T) => void, once = false): number {
  return bridge().transformCallback(callback as (message: unknown) => void, once);
}

export function unregisterCallback(id: number): void {
  bridge().unregisterCallback(id);
}
