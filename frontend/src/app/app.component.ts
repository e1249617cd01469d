import { ChangeDetectionStrategy, Component, NgZone, OnInit, inject } from '@angular/core';
import { Router, RouterOutlet } from '@angular/router';

import { AnalyticsService } from './core/analytics/analytics.service';
import { RemoteConfigService } from './core/config/remote-config.service';
import {
  DeepLinkService,
  deepLinkToPath,
  isStartScreenUrl,
} from './core/deep-link/deep-link.service';
import { NavigationHistoryService } from './core/navigation/navigation-history.service';
import { ForceUpdateComponent } from './features/force-update/force-update.component';
import { ModalContainerComponent } from './shared/components/modal-container/modal-container.component';
import { consumePendingDeepLink, listen } from './shell';

/**
 * The root: the application, or only the update screen while the remote
 * configuration refuses this version. It also takes the links of the
 * application's own scheme, from the cold start and from later launches.
 */
@Component({
  selector: 'app-root',
  imports: [RouterOutlet, ModalContainerComponent, ForceUpdateComponent],
  template: `
    @if (remoteConfig.isVersionSupported()) {
      <router-outlet />
      <app-modal-container />
    } @else {
      <app-force-update />
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { '(window:contextmenu)': 'onWindowContextMenu($event)' },
})
export class AppComponent implements OnInit {
  protected readonly remoteConfig = inject(RemoteConfigService);
  private readonly router = inject(Router);
  private readonly zone = inject(NgZone);
  private readonly analytics = inject(AnalyticsService);
  private readonly history = inject(NavigationHistoryService);
  private readonly deepLinks = inject(DeepLinkService);

  async ngOnInit(): Promise<void> {
    void this.analytics.trackAppOpen();
    this.history.init();
    await this.initDeepLinks();
    try {
      await listen<{ url?: unknown } | null>('deep-link:received', (event) => {
        const url = event.payload?.url;
        if (typeof url === 'string' && url !== '') {
          this.zone.run(() => this.handleDeepLink(url));
        }
      });
    } catch (e) {
      console.error('Failed to listen for deep links:', e);
    }
  }

  /** The web view's own context menu never opens in this window. */
  protected onWindowContextMenu(event: Event): void {
    event.preventDefault();
  }

  /** The cold start's link, then the deep-link plugin's own event; either failing is silent. */
  private async initDeepLinks(): Promise<void> {
    try {
      const pending = await consumePendingDeepLink();
      if (pending) {
        this.handleDeepLink(pending);
      }
      await listen<unknown>('deep-link://new-url', (event) => {
        const first: unknown = Array.isArray(event.payload) ? event.payload[0] : undefined;
        if (typeof first === 'string' && first !== '') {
          this.zone.run(() => this.handleDeepLink(first));
        }
      });
    } catch {
      // Outside the application's window, or the shell refused: links then arrive
      // only through "deep-link:received".
    }
  }

  private handleDeepLink(link: string): void {
    this.openDeepLinkPath(deepLinkToPath(link));
  }

  /** While the start screen is up the link waits for its decision; otherwise it opens now. */
  private openDeepLinkPath(path: string): void {
    this.deepLinks.setPendingPath(path);
    if (!this.isSplashBootRoute()) {
      void this.deepLinks.navigatePending(this.router);
    }
  }

  /** The start screen is up, also when a link brought it a query ("/splash?x=1"). */
  private isSplashBootRoute(): boolean {
    return isStartScreenUrl(this.router, this.router.url);
  }
}
