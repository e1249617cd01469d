import { TestBed } from '@angular/core/testing';

import { CacheService, DEFAULT_CACHE_STATE } from './cache.service';

const KEY = 'kestrilo_cache';
const stored = () => JSON.parse(localStorage.getItem(KEY) ?? 'null');
const service = () => TestBed.inject(CacheService);

describe('CacheService', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.restoreAllMocks());

  it('starts from the defaults and writes them back at once', () => {
    expect(service().getCurrentState()).toEqual(DEFAULT_CACHE_STATE);
    expect(stored()).toEqual(DEFAULT_CACHE_STATE);
    expect(Object.keys(stored())).toEqual([
      'results',
      'isCheckRunning',
      'isCheckFinished',
      'proxyList',
      'proxyInput',
      'proxyStatistics',
    ]);
  });

  it('lays a stored record over the defaults, unknown fields kept', () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({ proxyInput: 'h:1', isCheckFinished: true, extra: 5 }),
    );
    const state = service().getCurrentState();
    expect(state.proxyInput).toBe('h:1');
    expect(state.isCheckFinished).toBe(true);
    expect(state.proxyStatistics).toEqual({ avsuccRate: null, avQualityLevel: 'none', avScore: 0 });
    expect(state['extra']).toBe(5);
    expect(stored().extra).toBe(5);
  });

  it('takes a stored proxyStatistics whole', () => {
    localStorage.setItem(KEY, JSON.stringify({ proxyStatistics: { avScore: 0.5 } }));
    expect(service().getCurrentState().proxyStatistics).toEqual({ avScore: 0.5 });
  });

  it('falls back to the defaults on a broken record and overwrites it', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    localStorage.setItem(KEY, '{not json');
    expect(service().getCurrentState()).toEqual(DEFAULT_CACHE_STATE);
    expect(errors).toHaveBeenCalledWith('Error loading cache from storage:', expect.anything());
    expect(stored()).toEqual(DEFAULT_CACHE_STATE);
  });

  it('stores every change and publishes it', () => {
    const cache = service();
    const seen: string[] = [];
    cache.getState().subscribe((state) => seen.push(state.proxyInput));
    cache.setProxyInput('a:1');
    cache.setProxyList([{ proxy: 'a:1', isValid: true }]);
    cache.setCheckRunning(true);
    expect(seen).toEqual(['', 'a:1', 'a:1', 'a:1']);
    expect(stored()).toMatchObject({
      proxyInput: 'a:1',
      isCheckRunning: true,
      proxyList: [{ proxy: 'a:1' }],
    });
  });

  it('clears to the defaults and removes the stored key', () => {
    const cache = service();
    cache.setProxyInput('a:1');
    cache.clearCache();
    expect(cache.getCurrentState()).toEqual(DEFAULT_CACHE_STATE);
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it('keeps the state in memory when storage refuses the write', () => {
    const cache = service();
    cache.setProxyInput('old');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    cache.setProxyInput('new');
    expect(cache.getCurrentState().proxyInput).toBe('new');
    expect(errors).toHaveBeenCalledWith('Error saving cache to storage:', expect.anything());
    vi.restoreAllMocks();
    expect(stored().proxyInput).toBe('old');
  });
});
