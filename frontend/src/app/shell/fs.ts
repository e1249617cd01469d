import { invoke } from './core';

/** Base folders that a relative path may be resolved against. */
export enum BaseDirectory {
  Document = 'Document',
}

export interface WriteFileOptions {
  baseDir?: BaseDirectory;
  append?: boolean;
}

/**
 * Writes `contents` as UTF-8 (no byte-order mark) to `path`. The shell admits only the path
 * that the user has just chosen in the save dialog.
 */
export async function writeTextFile(
  path: string,
  contents: string,
  options: WriteFileOptions = {},
): Promise<void> {
  await invoke<null>('plugin:fs|write_text_file', { path, contents, ...options });
}
