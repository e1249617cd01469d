import { Injectable, NgZone, inject } from '@angular/core';
import { Observable, Subject } from 'rxjs';

import { AuthService } from '../../core/auth/auth.service';
import { RemoteConfigService } from '../../core/config/remote-config.service';
import { checkProxies, onProxyProgress } from '../../shell';
import { CacheService } from './cache/cache.service';
import { ProxyPageState } from './cache/page-state';
import { ProxyInfo, ProxyProtocol, ProxyStatistics } from './proxy.model';
import {
  calculateAverageScore,
  calculateQualityLevel,
  calculateSuccessRate,
} from './results/proxy-stats';

/** One finished check as the page takes it over. */
export interface ProxyProgress {
  results: ProxyInfo[];
  statistics: ProxyStatistics;
}

/** The cached state the page enters with, and whether it opens on the result view. */
export interface RestoredCheck {
  state: ProxyPageState;
  showsResults: boolean;
}

/**
 * The proxy check's state: it starts checks, holds the one listener of "proxy-progress" for the
 * page's whole life, and is the one writer of the check's part of the page cache (results,
 * running and finished flags, figures). Each event's list becomes the cached result, whether or
 * not the proxy page is on screen, and is handed to the page when it is.
 */
@Injectable({ providedIn: 'root' })
export class ProxyCheckService {
  private readonly zone = inject(NgZone);
  private readonly auth = inject(AuthService);
  private readonly cache = inject(CacheService);
  private readonly remoteConfig = inject(RemoteConfigService);

  private readonly progress = new Subject<ProxyProgress>();
  private listening: Promise<void> | null = null;
  private checksInFlight = 0;

  /** Every handled event, delivered inside Angular's zone. */
  readonly progress$: Observable<ProxyProgress> = this.progress.asObservable();

  /** Starts listening once; a failed start is retried at the next call. */
  ensureListening(): Promise<void> {
    this.listening ??= onProxyProgress((event) =>
      this.zone.run(() => this.handle(event.payload)),
    ).then(
      () => undefined,
      (error: unknown) => {
        console.error('Failed to listen for proxy progress:', error);
        this.listening = null;
      },
    );
    return this.listening;
  }

  /**
   * Marks a check of `proxies` as running and hands it to the native side, which answers at
   * once and later emits its "proxy-progress" event. When the call cannot be sent, the console
   * says why and the check is no longer running.
   */
  async start(proxies: string[], protocol: ProxyProtocol): Promise<void> {
    this.cache.updateState({ isCheckRunning: true, isCheckFinished: false, results: [] });
    this.checksInFlight++;
    const notSent = (error: unknown) => {
      console.error('[ProxyCheckService] IPC Error:', error);
      this.checksInFlight = Math.max(0, this.checksInFlight - 1);
      this.cache.setCheckRunning(false);
    };
    try {
      await this.ensureListening();
      const token = await this.auth.getToken();
      checkProxies({
        proxies,
        protocol,
        token: token ?? null,
        apiBaseUrl: this.remoteConfig.apiBaseUrl(),
      }).catch(notSent);
    } catch (error) {
      notSent(error);
    }
  }

  /**
   * The cached state when it holds a finished check, or one still under way in this session;
   * otherwise null, and a running flag that no check of this session can end (the application
   * was restarted during a check) is cleared.
   */
  restore(): RestoredCheck | null {
    const state = this.cache.getCurrentState();
    const running = state.isCheckRunning && this.checksInFlight > 0;
    if (state.results.length > 0 || state.isCheckFinished || running) {
      return { state, showsResults: state.isCheckFinished || running };
    }
    if (state.isCheckRunning) {
      this.cache.setCheckRunning(false);
    }
    return null;
  }

  /** Forgets the check and the input ("New"); a check still running goes on. */
  clear(): void {
    this.cache.clearCache();
  }

  private handle(payload: unknown): void {
    const body = (payload as { body?: unknown } | null)?.body;
    if (!Array.isArray(body)) {
      // Only the native check's payload carries the result list; anything else is not ours.
      return;
    }
    this.checksInFlight = Math.max(0, this.checksInFlight - 1);
    const results = body as ProxyInfo[];
    void this.auth.refreshUser();
    const statistics: ProxyStatistics = {
      avsuccRate: calculateSuccessRate(results),
      avQualityLevel: calculateQualityLevel(results),
      avScore: calculateAverageScore(results),
    };
    // One write of the whole state: a large result list costs one serialisation, not four.
    this.cache.updateState({
      results,
      isCheckRunning: false,
      isCheckFinished: true,
      proxyStatistics: statistics,
    });
    this.progress.next({ results, statistics });
  }
}
