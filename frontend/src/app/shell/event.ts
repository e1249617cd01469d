import { invoke, transformCallback, unregisterCallback } from './core';

/** One delivery of an event: its name, the listener's id and the emitted payload. */
export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

/**
 * Listens for every later emission of `event`, from any source. Resolves with a function that
 * ends the listening; rejects when the shell refuses the listener.
 */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const handlerId = transformCallback<ShellEvent<T>>(handler);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: handlerId,
    });
  } catch (error) {
    unregisterCallback(handlerId);
    throw error;
  }
  let listening = true;
  return () => {
    if (!listening) return;
    listening = false;
    unregisterCallback(handlerId);
    invoke('plugin:event|unlisten', { event, eventId }).catch((error) =>
      console.error('Failed to stop listening:', error),
    );
  };
}
