import { invoke } from './core';

/** Opens an http, https, mailto or tel address in the system's default handler. */
export async function openUrl(url: string): Promise<void> {
  await invoke<null>('plugin:opener|open_url', { url });
}
