import { invoke } from './core';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** Opens the native save dialog; resolves with the chosen path, or null when cancelled. */
export async function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return (await invoke<string | null>('plugin:dialog|save', { ...options })) ?? null;
}
