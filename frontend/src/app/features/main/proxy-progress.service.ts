import { Injectable, NgZone, inject } from '@angular/core';
import { Observable, Subject } from 'rxjs';

import { AuthService } from '../../core/auth/auth.service';
import { CacheService } from '../../core/cache/cache.service';
import { ProxyInfo, ProxyStatistics } from '../../core/models/proxy';
import { listen } from '../../shell';
import { calculateAverageScore, calculateQualityLevel, calculateSuccessRate } from './proxy-stats';

/** One finished check as the page takes it over. */
export interface ProxyProgress {
  results: ProxyInfo[];
  statistics: ProxyStatistics;
}

export const PROXY_PROGRESS_EVENT = 'proxy-progress';

/**
 * The one listener of "proxy-progress" for the page's whole life. Each event's list becomes the
 * cached result, whether or not the proxy page is on screen, and is handed to the page when it is.
 */
@Injectable({ providedIn: 'root' })
export class ProxyProgressService {
  private readonly zone = inject(NgZone);
  private readonly auth = inject(AuthService);
  private readonly cache = inject(CacheService);

  private readonly progress = new Subject<ProxyProgress>();
  private listening: Promise<void> | null = null;
  private checksInFlight = 0;

  /** Every handled event, delivered inside Angular's zone. */
  readonly progress$: Observable<ProxyProgress> = this.progress.asObservable();

  /** Starts listening once; a failed start is retried at the next call. */
  ensureListening(): Promise<void> {
    this.listening ??= listen<unknown>(PROXY_PROGRESS_EVENT, (event) =>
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

  /** Whether a check started in this session has not been answered yet. */
  isCheckInFlight(): boolean {
    return this.checksInFlight > 0;
  }

  noteCheckStarted(): void {
    this.checksInFlight++;
  }

  noteCheckNotSent(): void {
    this.checksInFlight = Math.max(0, this.checksInFlight - 1);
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
