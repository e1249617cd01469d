import { invoke } from './core';

/** Restarts the application: the process is replaced by a fresh start of the program. */
export async function relaunch(): Promise<void> {
  await invoke<null>('plugin:process|restart');
}
