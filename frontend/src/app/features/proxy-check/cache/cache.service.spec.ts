import { TestBed } from '@angular/core/testing';

import { CacheService } from './cache.service';
import { DEFAULT_CACHE_STATE } from './page-state';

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

  it.each<[string, unknown, Record<string, unknown>]>([
    ['a record that is a list', [1, 2], {}],
    ['a record that is text', 'abc', {}],
    ['results that are not a list', { results: { 0: null } }, { results: [] }],
    ['flags that are not flags', { isCheckRunning: 'yes', isCheckFinished: 1 }, {}],
    [
      'a proxy list holding other values',
      { proxyList: [null, 'h:1', { proxy: 5 }, { proxy: 'h:2', isValid: true }] },
      { proxyList: [{ proxy: 'h:2', isValid: true }] },
    ],
    ['a proxy list that is not a list', { proxyList: 'h:1' }, { proxyList: [] }],
    ['an input that is not text', { proxyInput: { text: 'h:1' } }, { proxyInput: '' }],
    ['figures that are not a record', { proxyStatistics: 'high' }, {}],
    [
      'figures of the wrong types',
      { proxyStatistics: { avsuccRate: 66.67, avQualityLevel: 5, avScore: '0.5' } },
      { proxyStatistics: {} },
    ],
    [
      'a level that is none of the four',
      { proxyStatistics: { avQualityLevel: 'great', avScore: 0.2 } },
      { proxyStatistics: { avScore: 0.2 } },
    ],
  ])('reads %s by type: a field of the wrong type is a missing field', (_name, record, kept) => {
    localStorage.setItem(KEY, JSON.stringify(record));
    expect(service().getCurrentState()).toEqual({ ...DEFAULT_CACHE_STATE, ...kept });
  });

  it('keeps the stored result entries as they are, whatever they hold', () => {
    const results = [null, 5, { uri: 'h:1', res: 'ok' }, { uri: 'h:2', res: { score: 0.5 } }];
    localStorage.setItem(KEY, JSON.stringify({ results, isCheckFinished: true }));
    expect(service().getCurrentState()).toMatchObject({ results, isCheckFinished: true });
  });

  it('falls back to the defaults on a broken record and overwrites it', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    localStorage.setItem(KEY, '{not json');
    expect(service().getCurrentState()).toEqual(DEFAULT_CACHE_STATE);
    expect(errors).toHaveBeenCalledWith('Error loading cache from storage:', expect.anything());
    expect(stored()).toEqual(DEFAULT_CACHE_STATE);
  });

  it('publishes every change at once and stores the latest state', () => {
    const cache = service();
    const seen: string[] = [];
    cache.getState().subscribe((state) => seen.push(state.proxyInput));
    cache.setProxyInput('a:1');
    cache.setProxyList([{ proxy: 'a:1', isValid: true }]);
    cache.setCheckRunning(true);
    expect(seen).toEqual(['', 'a:1', 'a:1', 'a:1']);
    cache.flush();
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
    cache.flush();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    cache.setProxyInput('new');
    cache.flush();
    expect(cache.getCurrentState().proxyInput).toBe('new');
    expect(errors).toHaveBeenCalledWith('Error saving cache to storage:', expect.anything());
    vi.restoreAllMocks();
    expect(stored().proxyInput).toBe('old');
  });

  describe('writing', () => {
    // Frames are driven by hand: `drawFrame` runs what waits for the next frame.
    let frames: FrameRequestCallback[];
    const drawFrame = () => frames.splice(0).forEach((callback) => callback(performance.now()));

    beforeEach(() => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
      frames = [];
      vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => {
        frames.push(callback);
        return frames.length;
      });
      vi.spyOn(window, 'cancelAnimationFrame').mockImplementation(() => {});
    });
    afterEach(() => vi.useRealTimers());

    it('coalesces the changes of one moment into one write after the next frame', () => {
      const cache = service();
      const writes = vi.spyOn(Storage.prototype, 'setItem');
      cache.setProxyInput('a:1');
      cache.setProxyList([{ proxy: 'a:1', isValid: true }]);
      cache.setProxyInput('a:12');
      expect(writes).not.toHaveBeenCalled();
      drawFrame();
      expect(writes).not.toHaveBeenCalled();
      vi.advanceTimersByTime(0);
      expect(writes).toHaveBeenCalledTimes(1);
      expect(stored()).toMatchObject({ proxyInput: 'a:12', proxyList: [{ proxy: 'a:1' }] });
      vi.advanceTimersByTime(1000);
      expect(writes).toHaveBeenCalledTimes(1);
    });

    it('writes in the next idle period where the window reports one', () => {
      const idle: IdleRequestCallback[] = [];
      const request = vi.fn((callback: IdleRequestCallback, options?: IdleRequestOptions) => {
        expect(options).toEqual({ timeout: 250 });
        return idle.push(callback);
      });
      vi.stubGlobal('requestIdleCallback', request);
      vi.stubGlobal('cancelIdleCallback', vi.fn());
      try {
        const cache = service();
        cache.setProxyInput('a:1');
        cache.setProxyInput('a:12');
        expect(request).toHaveBeenCalledTimes(1);
        drawFrame();
        vi.advanceTimersByTime(0);
        expect(stored().proxyInput).toBe('');
        idle.splice(0).forEach((callback) => callback({} as IdleDeadline));
        expect(stored().proxyInput).toBe('a:12');
      } finally {
        vi.unstubAllGlobals();
      }
    });

    it('writes without a frame when none comes (a hidden window draws none)', () => {
      const cache = service();
      cache.setProxyInput('a:1');
      vi.advanceTimersByTime(249);
      expect(stored().proxyInput).toBe('');
      vi.advanceTimersByTime(1);
      expect(stored().proxyInput).toBe('a:1');
    });

    it.each([
      ['pagehide', () => window.dispatchEvent(new Event('pagehide'))],
      ['beforeunload', () => window.dispatchEvent(new Event('beforeunload'))],
      [
        'visibilitychange to hidden',
        () => {
          vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
          document.dispatchEvent(new Event('visibilitychange'));
        },
      ],
    ])('writes a pending change at once on %s', (_name, leave) => {
      const cache = service();
      cache.setProxyInput('a:1');
      leave();
      expect(stored().proxyInput).toBe('a:1');
    });

    it('does not write when the window only becomes visible', () => {
      const cache = service();
      cache.setProxyInput('a:1');
      vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('visible');
      document.dispatchEvent(new Event('visibilitychange'));
      expect(stored().proxyInput).toBe('');
    });

    it('leaves no record behind when cleared with a write pending', () => {
      const cache = service();
      cache.setProxyInput('a:1');
      cache.clearCache();
      drawFrame();
      vi.advanceTimersByTime(1000);
      window.dispatchEvent(new Event('pagehide'));
      expect(localStorage.getItem(KEY)).toBeNull();
    });

    it('serialises a long result list in steps, with the window free in between', () => {
      const cache = service();
      const results = Array.from({ length: 3000 }, (_, i) => ({ uri: `h:${i}`, valid: true }));
      const writes = vi.spyOn(Storage.prototype, 'setItem');
      cache.updateState({ results: results as never, isCheckFinished: true });
      let clock = 0;
      vi.spyOn(performance, 'now').mockImplementation(() => (clock += 5));
      drawFrame();
      vi.advanceTimersByTime(0);
      expect(writes).not.toHaveBeenCalled();
      // A change between two steps: the record written is the latest state.
      cache.setProxyInput('later');
      for (let step = 0; step < 10 && writes.mock.calls.length === 0; step++) {
        vi.advanceTimersByTime(4);
      }
      expect(writes).toHaveBeenCalledTimes(1);
      expect(localStorage.getItem(KEY)).toBe(JSON.stringify(cache.getCurrentState()));
    });

    it('finishes a write under way at once when the window is closed', () => {
      const cache = service();
      const results = Array.from({ length: 3000 }, (_, i) => ({ uri: `h:${i}`, valid: true }));
      cache.updateState({ results: results as never });
      let clock = 0;
      vi.spyOn(performance, 'now').mockImplementation(() => (clock += 5));
      drawFrame();
      vi.advanceTimersByTime(0);
      window.dispatchEvent(new Event('pagehide'));
      expect(localStorage.getItem(KEY)).toBe(JSON.stringify(cache.getCurrentState()));
    });

    it('stores the same text as a direct write of the state, after every kind of change', () => {
      localStorage.setItem(KEY, JSON.stringify({ proxyInput: 'x', later: { a: [1, 'b'] } }));
      const cache = service();
      const entry = (uri: string) => ({
        host: 'h',
        port: '1',
        res: { error: false, ip: '9.9.9.9', ipLeakingError: false, proxyUrl: 'p', sessionId: '1' },
        type: 'http',
        uri,
        valid: true,
      });
      const steps: (() => void)[] = [
        () => cache.setResults([entry('h:1:u:"p"'), entry('h:2')]),
        () => cache.setProxyInput('h:1:u:"p"\nh:2\n\u2028'),
        () => cache.setProxyList([{ proxy: 'h:2', isValid: true }]),
        () => cache.setResults([entry('h:3')]),
        () => cache.updateState({ extra: undefined, isCheckFinished: true }),
        () => cache.setProxyList([]),
        () => cache.setResults(cache.getCurrentState().results),
      ];
      for (const step of steps) {
        step();
        cache.flush();
        expect(localStorage.getItem(KEY)).toBe(JSON.stringify(cache.getCurrentState()));
      }
    });
  });
});
