import { HttpClient, HttpParams } from '@angular/common/http';
import { Injectable, NgZone, computed, inject, signal } from '@angular/core';
import { firstValueFrom, timeout } from 'rxjs';

import { environment } from './environment';
import {
  CONFIG_FETCH_TIMEOUT_MS,
  CONFIG_REFRESH_INTERVAL_MS,
  CONFIG_URL,
  DEFAULT_REMOTE_CONFIG,
  INSTALLATION_ID_KEY,
  REMOTE_CONFIG_CACHE_KEY,
  RemoteConfig,
  compareVersions,
  isAcceptedDocument,
  isVersionAccepted,
  normalizeConfig,
} from './remote-config';

/**
 * The live remote configuration. It is read once before the first screen
 * (bounded by CONFIG_FETCH_TIMEOUT_MS) and every five minutes after; a failed
 * reading falls back to the last stored copy, else to the defaults, silently.
 */
@Injectable({ providedIn: 'root' })
export class RemoteConfigService {
  private readonly http = inject(HttpClient);
  private readonly zone = inject(NgZone);

  private readonly _config = signal<RemoteConfig>(DEFAULT_REMOTE_CONFIG);
  private refreshTimer: ReturnType<typeof setInterval> | null = null;

  readonly config = this._config.asReadonly();
  readonly apiBaseUrl = computed(() => this._config().apiBaseUrl);
  readonly fallbackApiBaseUrl = computed(() => this._config().fallbackApiBaseUrl);
  readonly minSupportedAppVersion = computed(() => this._config().minSupportedAppVersion);
  readonly chromeExtensionUrl = computed(() => this.linkOrDefault('chromeExtensionUrl'));
  readonly firefoxExtensionUrl = computed(() => this.linkOrDefault('firefoxExtensionUrl'));
  readonly termsOfServiceUrl = computed(() => this.linkOrDefault('termsOfServiceUrl'));
  readonly privacyPolicyUrl = computed(() => this.linkOrDefault('privacyPolicyUrl'));
  readonly isVersionSupported = computed(() =>
    isVersionAccepted(environment.appVersion, this._config().minSupportedAppVersion),
  );

  /** Reads the document once, then keeps it fresh in the background. Never fails. */
  async initialize(): Promise<void> {
    await this.fetchAndApply();
    this.scheduleBackgroundRefresh();
  }

  compareVersions(a: string, b: string): number {
    return compareVersions(a, b);
  }

  async fetchAndApply(): Promise<void> {
    try {
      const params = this.buildParams();
      const doc = await firstValueFrom(
        this.http.get<unknown>(CONFIG_URL, { params }).pipe(timeout(CONFIG_FETCH_TIMEOUT_MS)),
      );
      if (!isAcceptedDocument(doc)) {
        const received = (doc as Record<string, unknown> | null)?.['schemaVersion'];
        throw new Error(`Unsupported schemaVersion: ${String(received)}`);
      }
      const merged = normalizeConfig(doc);
      this._config.set(merged);
      this.persistToCache(merged);
    } catch {
      // Unreachable service, error status, time-out, wrong schema or a refused write:
      // the stored copy or the defaults apply, and the next refresh tries again.
      this._config.set(this.loadFromCache() ?? DEFAULT_REMOTE_CONFIG);
    }
  }

  private scheduleBackgroundRefresh(): void {
    if (this.refreshTimer !== null) {
      return;
    }
    // The timer lives outside the framework's zone so that it never keeps the
    // application from settling; each reading runs inside it.
    this.zone.runOutsideAngular(() => {
      this.refreshTimer = setInterval(
        () => this.zone.run(() => void this.fetchAndApply()),
        CONFIG_REFRESH_INTERVAL_MS,
      );
    });
  }

  private buildParams(): HttpParams {
    return new HttpParams()
      .set('channel', environment.channel)
      .set('platform', this.platformName())
      .set('appVersion', environment.appVersion)
      .set('installationId', this.getOrCreateInstallationId());
  }

  private platformName(): 'win' | 'mac' {
    const probe = `${navigator.userAgent}${navigator.platform}`.toLowerCase();
    return probe.includes('win') ? 'win' : 'mac';
  }

  private getOrCreateInstallationId(): string {
    let id = localStorage.getItem(INSTALLATION_ID_KEY);
    if (!id) {
      id = crypto.randomUUID();
      localStorage.setItem(INSTALLATION_ID_KEY, id);
    }
    return id;
  }

  private persistToCache(config: RemoteConfig): void {
    localStorage.setItem(
      REMOTE_CONFIG_CACHE_KEY,
      JSON.stringify({ data: config, fetchedAt: new Date().toISOString() }),
    );
  }

  private loadFromCache(): RemoteConfig | null {
    try {
      const raw = localStorage.getItem(REMOTE_CONFIG_CACHE_KEY);
      if (raw === null) {
        return null;
      }
      const cached = JSON.parse(raw) as { data?: unknown } | null;
      return isAcceptedDocument(cached?.data) ? normalizeConfig(cached.data) : null;
    } catch {
      return null;
    }
  }

  private linkOrDefault(
    key: 'chromeExtensionUrl' | 'firefoxExtensionUrl' | 'termsOfServiceUrl' | 'privacyPolicyUrl',
  ): string {
    return this._config()[key] ?? (DEFAULT_REMOTE_CONFIG[key] as string);
  }
}
