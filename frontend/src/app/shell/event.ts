import { BridgeEvent, bridge } from './bridge';

/** One delivery of an event: its name, the listener's id and the emitted payload. */
export type ShellEvent<T> = BridgeEvent<T>;
export type EventCallback<T> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

/**
 * Listens for every later emission of `event`, from any source. Resolves with a function that
 * ends the listening; rejects when the shell refuses the listener.
 */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  return bridge().listen(event, handler as (event: BridgeEvent) => void);
}
