import { Injectable } from '@angular/core';
import { BehaviorSubject, Observable } from 'rxjs';

import { ParsedProxy, ProxyInfo, ProxyStatistics } from '../models/proxy';

/** Everything the proxy page needs to come back as it was left. */
export interface ProxyPageState {
  results: ProxyInfo[];
  isCheckRunning: boolean;
  isCheckFinished: boolean;
  proxyList: ParsedProxy[];
  proxyInput: string;
  proxyStatistics: ProxyStatistics;
  [field: string]: unknown;
}

export const DEFAULT_CACHE_STATE: Readonly<ProxyPageState> = Object.freeze<ProxyPageState>({
  results: [],
  isCheckRunning: false,
  isCheckFinished: false,
  proxyList: [],
  proxyInput: '',
  proxyStatistics: { avsuccRate: null, avQualityLevel: 'none', avScore: 0 },
});

function defaultState(): ProxyPageState {
  return {
    ...DEFAULT_CACHE_STATE,
    results: [],
    proxyList: [],
    proxyStatistics: { ...DEFAULT_CACHE_STATE.proxyStatistics },
  };
}

/**
 * Keeps the proxy page's state in a stream and mirrors every state into local storage, so the
 * page survives leaving it and restarting the application.
 */
@Injectable({ providedIn: 'root' })
export class CacheService {
  static readonly STORAGE_KEY = 'kestrilo_cache';

  private readonly cacheState$ = new BehaviorSubject<ProxyPageState>(this.loadFromStorage());

  constructor() {
    // The starting state is written back at once; every later state as it is emitted.
    this.cacheState$.subscribe((state) => this.saveToStorage(state));
  }

  getState(): Observable<ProxyPageState> {
    return this.cacheState$.asObservable();
  }

  getCurrentState(): ProxyPageState {
    return this.cacheState$.getValue();
  }

  setResults(results: ProxyInfo[]): void {
    this.updateState({ results });
  }

  setCheckRunning(isCheckRunning: boolean): void {
    this.updateState({ isCheckRunning });
  }

  setCheckFinished(isCheckFinished: boolean): void {
    this.updateState({ isCheckFinished });
  }

  setProxyList(proxyList: ParsedProxy[]): void {
    this.updateState({ proxyList });
  }

  setProxyInput(proxyInput: string): void {
    this.updateState({ proxyInput });
  }

  setProxyStatistics(proxyStatistics: ProxyStatistics): void {
    this.updateState({ proxyStatistics });
  }

  updateState(fields: Partial<ProxyPageState>): void {
    this.cacheState$.next({ ...this.cacheState$.getValue(), ...fields });
  }

  /** Back to the defaults, leaving no stored record behind. */
  clearCache(): void {
    this.cacheState$.next(defaultState());
    localStorage.removeItem(CacheService.STORAGE_KEY);
  }

  loadFromStorage(): ProxyPageState {
    try {
      const stored = localStorage.getItem(CacheService.STORAGE_KEY);
      if (stored === null) {
        return defaultState();
      }
      return { ...defaultState(), ...(JSON.parse(stored) as Partial<ProxyPageState>) };
    } catch (error) {
      console.error('Error loading cache from storage:', error);
      return defaultState();
    }
  }

  saveToStorage(state: ProxyPageState): void {
    try {
      localStorage.setItem(CacheService.STORAGE_KEY, JSON.stringify(state));
    } catch (error) {
      console.error('Error saving cache to storage:', error);
    }
  }
}
