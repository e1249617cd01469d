import { invoke, transformCallback, unregisterCallback } from './core';

/** Progress of a download, as the updater reports it. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** What the update feed offers, as the native updater answers a check. */
export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
}

/** An update offered by the feed; downloading and installing it goes through the native side. */
export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;

  constructor(metadata: UpdateMetadata) {
    this.rid = metadata.rid;
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date;
    this.body = metadata.body;
  }

  download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return this.run('plugin:updater|download', onEvent);
  }

  install(): Promise<void> {
    return invoke<null>('plugin:updater|install', { rid: this.rid }).then(() => undefined);
  }

  /** Downloads, verifies the signature and installs; `onEvent` follows the download. */
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return this.run('plugin:updater|download_and_install', onEvent);
  }

  private async run(cmd: string, onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const channel = transformCallback<DownloadEvent>((event) => onEvent?.(event));
    try {
      await invoke<null>(cmd, { rid: this.rid, onEvent: channel });
    } finally {
      unregisterCallback(channel);
    }
  }
}

/** Asks the updater whether the feed offers a newer version; null when it does not. */
export async function check(): Promise<Update | null> {
  const metadata = await invoke<UpdateMetadata | null>('plugin:updater|check');
  return metadata ? new Update(metadata) : null;
}
