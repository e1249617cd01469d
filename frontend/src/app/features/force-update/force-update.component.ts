import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';

import { environment } from '../../core/config/environment';
import { RemoteConfigService } from '../../core/config/remote-config.service';
import { IconComponent } from '../../shared/components/icon/icon.component';
import { ButtonComponent } from '../../shared/components/button/button.component';
import { DownloadEvent, check, openUrl, relaunch } from '../../shell';

export type UpdateStatus = 'idle' | 'checking' | 'downloading' | 'installing' | 'error';

/** Received share in whole per cent (halves up), at most 100; 0 while the size is unknown. */
export function downloadPercent(received: number, expected: number): number {
  if (expected <= 0) {
    return 0;
  }
  return Math.min(100, Math.round((received / expected) * 100));
}

/**
 * Shown alone while this version is no longer supported: installs the signed
 * update through the shell's updater and restarts, or sends the user to the
 * download page.
 */
@Component({
  selector: 'app-force-update',
  imports: [IconComponent, ButtonComponent],
  templateUrl: './force-update.component.html',
  styleUrl: './force-update.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ForceUpdateComponent {
  private readonly remoteConfig = inject(RemoteConfigService);

  protected readonly currentVersion = environment.appVersion;
  protected readonly minSupportedVersion = this.remoteConfig.minSupportedAppVersion;
  protected readonly downloadUrl = environment.downloadUrl;
  protected readonly status = signal<UpdateStatus>('idle');
  protected readonly progress = signal(0);

  async startUpdate(): Promise<void> {
    const current = this.status();
    if (current === 'downloading' || current === 'installing') {
      return;
    }
    try {
      this.status.set('checking');
      const update = await check();
      if (!update) {
        await this.openDownloadPage();
        this.status.set('idle');
        return;
      }
      this.status.set('downloading');
      let received = 0;
      let expected = 0;
      await update.downloadAndInstall((event: DownloadEvent) => {
        switch (event.event) {
          case 'Started':
            expected = event.data.contentLength ?? 0;
            break;
          case 'Progress':
            received += event.data.chunkLength;
            this.progress.set(downloadPercent(received, expected));
            break;
          case 'Finished':
            this.status.set('installing');
            break;
        }
      });
      await relaunch();
    } catch (e) {
      console.error('[force-update] auto-update failed:', e);
      this.status.set('error');
    }
  }

  async openDownloadPage(): Promise<void> {
    await openUrl(this.downloadUrl);
  }
}
