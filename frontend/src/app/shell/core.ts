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
