import { Injectable, NgZone, OnDestroy, inject } from '@angular/core';
import { BehaviorSubject, Observable, skip } from 'rxjs';

import { ParsedProxy, ProxyInfo, ProxyStatistics } from '../proxy.model';
import { ProxyPageState, defaultState, readPageState } from './page-state';
import { StateRecordWriter } from './state-record-writer';

// A change is written when the window is next idle, after the frame that shows it, and at the
// latest after this long (a busy or hidden window may have no idle time and draw no frame).
const WRITE_DEADLINE_MS = 250;
// The longest stretch of serialising between two chances for the window to draw.
const WRITE_STEP_MS = 8;

/**
 * Keeps the proxy page's state in a stream and mirrors it into local storage, so the page
 * survives leaving it and restarting the application.
 *
 * The stream changes at once; the stored record follows shortly after. With thousands of lines
 * one record is megabytes of text, and writing it on every keystroke would freeze the window,
 * so the changes of one moment are coalesced into one write of the latest state, made when the
 * window is next idle and serialised in short steps. Nothing is lost on the way out: the pending write is made when the window is
 * hidden or closed (`pagehide`, `visibilitychange`, `beforeunload`) and whenever `flush` is
 * called (the proxy page calls it when it is left).
 */
@Injectable({ providedIn: 'root' })
export class CacheService implements OnDestroy {
  static readonly STORAGE_KEY = 'kestrilo_cache';

  private readonly zone = inject(NgZone);
  private readonly record = new StateRecordWriter();
  private readonly cacheState$ = new BehaviorSubject<ProxyPageState>(this.loadFromStorage());
  /** The state not yet written, or null when the stored record is current. */
  private unsaved: ProxyPageState | null = null;
  private cancelScheduledWrite: (() => void) | null = null;
  private readonly flushNow = () => this.flush();
  private readonly flushWhenHidden = () => {
    if (document.visibilityState === 'hidden') {
      this.flush();
    }
  };

  constructor() {
    // The starting state is written back at once; every later state shortly after it is emitted.
    this.saveToStorage(this.cacheState$.getValue());
    this.cacheState$.pipe(skip(1)).subscribe((state) => {
      this.unsaved = state;
      this.scheduleWrite();
    });
    window.addEventListener('pagehide', this.flushNow);
    window.addEventListener('beforeunload', this.flushNow);
    document.addEventListener('visibilitychange', this.flushWhenHidden);
  }

  ngOnDestroy(): void {
    this.flush();
    window.removeEventListener('pagehide', this.flushNow);
    window.removeEventListener('beforeunload', this.flushNow);
    document.removeEventListener('visibilitychange', this.flushWhenHidden);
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
    // Writing the defaults only to remove them at once again would be wasted work.
    this.dropScheduledWrite();
    localStorage.removeItem(CacheService.STORAGE_KEY);
  }

  /** Writes the latest state now if it has not been written yet. */
  flush(): void {
    const state = this.unsaved;
    this.dropScheduledWrite();
    if (state !== null) {
      this.saveToStorage(state);
    }
  }

  loadFromStorage(): ProxyPageState {
    try {
      const stored = localStorage.getItem(CacheService.STORAGE_KEY);
      if (stored === null) {
        return defaultState();
      }
      return readPageState(JSON.parse(stored));
    } catch (error) {
      console.error('Error loading cache from storage:', error);
      return defaultState();
    }
  }

  saveToStorage(state: ProxyPageState): void {
    try {
      localStorage.setItem(CacheService.STORAGE_KEY, this.record.text(state));
    } catch (error) {
      console.error('Error saving cache to storage:', error);
    }
  }

  private scheduleWrite(): void {
    if (this.cancelScheduledWrite !== null) {
      return;
    }
    // Outside Angular: a storage write changes nothing on screen.
    this.zone.runOutsideAngular(() => {
      if (typeof requestIdleCallback === 'function') {
        const idle = requestIdleCallback(this.writeStep, { timeout: WRITE_DEADLINE_MS });
        this.cancelScheduledWrite = () => cancelIdleCallback(idle);
        return;
      }
      let timer: ReturnType<typeof setTimeout> | null = null;
      const frame = requestAnimationFrame(() => {
        timer = setTimeout(this.writeStep, 0);
      });
      const deadline = setTimeout(this.writeStep, WRITE_DEADLINE_MS);
      this.cancelScheduledWrite = () => {
        cancelAnimationFrame(frame);
        clearTimeout(deadline);
        if (timer !== null) {
          clearTimeout(timer);
        }
      };
    });
  }

  /**
   * Serialises the latest state for a few milliseconds at a time, letting the window draw and
   * take input in between, and stores it once it is all done. A change meanwhile is picked up
   * by the next step.
   */
  private readonly writeStep = () => {
    this.cancelScheduledWrite?.();
    this.cancelScheduledWrite = null;
    const state = this.unsaved;
    if (state === null) {
      return;
    }
    if (this.record.prepare(state, performance.now() + WRITE_STEP_MS)) {
      this.flush();
      return;
    }
    this.zone.runOutsideAngular(() => {
      const timer = setTimeout(this.writeStep, 0);
      this.cancelScheduledWrite = () => clearTimeout(timer);
    });
  };

  private dropScheduledWrite(): void {
    this.unsaved = null;
    this.cancelScheduledWrite?.();
    this.cancelScheduledWrite = null;
  }
}
