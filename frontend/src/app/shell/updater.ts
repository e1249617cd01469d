import { BridgeEvent, bridge } from './bridge';
import { invoke } from './core';

/** Progress of a download, as the updater reports it. */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** What the update feed offers, as the native updater answers a check. */
export interface UpdateMetadata {
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
}

/** An update offered by the feed; downloading and installing it goes through the native side. */
export class Update {
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;

  constructor(metadata: UpdateMetadata) {
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date;
    this.body = metadata.body;
  }

  /**
   * Downloads the update, verifies its signature and installs it; `onEvent` follows the
   * download ("Started", "Progress" per piece, "Finished").
   */
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const shell = bridge();
    const channel = shell.channel((message: BridgeEvent) =>
      onEvent?.(message.payload as DownloadEvent),
    );
    try {
      await invoke<null>('plugin:updater|download_and_install', {
        version: this.version,
        onEvent: channel,
      });
    } finally {
      shell.closeChannel(channel);
    }
  }
}

/** Asks the updater whether the feed offers a newer version; null when it does not. */
export async function check(): Promise<Update | null> {
  const metadata = await invoke<UpdateMetadata | null>('plugin:updater|check');
  return metadata ? new Update(metadata) : null;
}
