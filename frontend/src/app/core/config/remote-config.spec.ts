import { provideHttpClient } from '@angular/common/http';
import { HttpTestingController, provideHttpClientTesting } from '@angular/common/http/testing';
import { TestBed } from '@angular/core/testing';

import { environment } from './environment';
import {
  CONFIG_FETCH_TIMEOUT_MS,
  CONFIG_REFRESH_INTERVAL_MS,
  CONFIG_URL,
  DEFAULT_REMOTE_CONFIG,
  compareVersions,
  isVersionAccepted,
} from './remote-config';
import { RemoteConfigService } from './remote-config.service';

describe('compareVersions', () => {
  it.each([
    ['1.4.0', '1.4.0', 0],
    ['1.4.0', '1.4', 0],
    ['1.4.0', '1.4.0.9', 0],
    ['1.4.0', '1.3.99', 1],
    ['1.4.0', '1.4.1', -1],
    ['1.4.0', '1.10.0', -6],
    ['1.4.0', '2', -1],
    ['1.0-beta.2', '1.0.2', 0],
    [' 1.4.0', '+1.4.0', 0],
  ])('%s vs %s gives %d', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });

  it('is not a number when a deciding part has no leading digits', () => {
    expect(compareVersions('1.4.0', 'v1.4.0')).toBeNaN();
    expect(compareVersions('1.4.0', '2.x')).toBe(-1); // decided before the bad part
  });
});

describe('isVersionAccepted for the running 1.4.0', () => {
  it.each([
    ['1.4.0', true],
    ['1.4', true],
    ['1.4.0.9', true],
    ['1.3.99', true],
    ['0.0.0', true],
    ['', true],
    [null, true],
    ['1.4.1', false],
    ['1.10.0', false],
    ['2', false],
    ['x1.0.0', false],
  ])('minimum %j -> %s', (minimum, expected) => {
    expect(isVersionAccepted('1.4.0', minimum)).toBe(expected);
  });
});

describe('RemoteConfigService', () => {
  const flushConfig = (http: HttpTestingController, body: unknown, status = 200) => {
    const req = http.expectOne((r) => r.url === CONFIG_URL);
    req.flush(body as object, { status, statusText: status === 200 ? 'OK' : 'Error' });
    return req.request;
  };

  function setup() {
    TestBed.configureTestingModule({
      providers: [provideHttpClient(), provideHttpClientTesting()],
    });
    return {
      config: TestBed.inject(RemoteConfigService),
      http: TestBed.inject(HttpTestingController),
    };
  }

  beforeEach(() => localStorage.clear());
  afterEach(() => vi.useRealTimers());

  it('sends the four parameters in order and keeps one installation id', async () => {
    const { config, http } = setup();
    let reading = config.fetchAndApply();
    const first = flushConfig(http, { schemaVersion: '1.0' });
    await reading;
    expect(first.params.keys()).toEqual(['channel', 'platform', 'appVersion', 'installationId']);
    expect(first.params.get('channel')).toBe(environment.channel);
    expect(first.params.get('appVersion')).toBe(environment.appVersion);
    expect(['win', 'mac']).toContain(first.params.get('platform'));
    const id = first.params.get('installationId')!;
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    reading = config.fetchAndApply();
    expect(flushConfig(http, { schemaVersion: '1.0' }).params.get('installationId')).toBe(id);
    await reading;
  });

  it('merges an accepted document over the defaults, carries unknown fields and caches it', async () => {
    const { config, http } = setup();
    const reading = config.fetchAndApply();
    flushConfig(http, {
      schemaVersion: '1.0',
      minSupportedAppVersion: '1.5.0',
      apiBaseUrl: null,
      termsOfServiceUrl: null,
      extra: { a: 1 },
    });
    await reading;
    expect(config.isVersionSupported()).toBe(false);
    expect(config.minSupportedAppVersion()).toBe('1.5.0');
    expect(config.apiBaseUrl()).toBeNull();
    expect(config.termsOfServiceUrl()).toBe(DEFAULT_REMOTE_CONFIG.termsOfServiceUrl);
    expect(config.fallbackApiBaseUrl()).toBe(environment.apiBase);
    const cached = JSON.parse(localStorage.getItem('remoteConfig')!);
    expect(cached.data.extra).toEqual({ a: 1 });
    expect(cached.data.env).toBe('prod');
    expect(cached.fetchedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  const stored = (data: unknown) => JSON.stringify({ data, fetchedAt: '2020-01-01T00:00:00.000Z' });

  // Every known field given a value of another type: each counts as absent and keeps its default.
  const MISTYPED = {
    schemaVersion: '1.0',
    generatedAt: 20260101,
    env: null,
    apiBaseUrl: 5,
    fallbackApiBaseUrl: ['https://b.test/api'],
    minSupportedAppVersion: 1.5,
    chromeExtensionUrl: false,
    firefoxExtensionUrl: 'https://addons.test/kestrilo',
    termsOfServiceUrl: { href: 'https://x.test' },
    privacyPolicyUrl: true,
    extra: 7,
  };
  const readAsAbsent = (config: RemoteConfigService) => {
    expect(config.config()).toEqual({
      ...DEFAULT_REMOTE_CONFIG,
      firefoxExtensionUrl: 'https://addons.test/kestrilo',
      extra: 7,
    });
    expect(config.isVersionSupported()).toBe(true);
    expect(config.apiBaseUrl()).toBe(environment.apiBase);
    expect(config.termsOfServiceUrl()).toBe(DEFAULT_REMOTE_CONFIG.termsOfServiceUrl);
  };

  it('reads a served field of the wrong type as absent, and stores the document so read', async () => {
    const { config, http } = setup();
    const reading = config.fetchAndApply();
    flushConfig(http, MISTYPED);
    await reading;
    readAsAbsent(config);
    expect(JSON.parse(localStorage.getItem('remoteConfig')!).data).toEqual(config.config());
  });

  it('reads a stored field of the wrong type as absent while the service is unreachable', async () => {
    localStorage.setItem('remoteConfig', stored(MISTYPED));
    const { config, http } = setup();
    const reading = config.fetchAndApply();
    http.expectOne((r) => r.url === CONFIG_URL).error(new ProgressEvent('error'));
    await reading;
    readAsAbsent(config);
  });

  it.each([
    {
      name: 'schema "1.1"',
      answer: { body: { schemaVersion: '1.1', minSupportedAppVersion: '9' } },
    },
    {
      name: 'schema 1.0 as a number',
      answer: { body: { schemaVersion: 1.0, minSupportedAppVersion: '9' } },
    },
    { name: 'an error status', answer: { body: null, status: 503 } },
    { name: 'a body that is not JSON', answer: { body: 'not json' } },
  ])('falls back to the stored copy on $name', async ({ answer }) => {
    localStorage.setItem(
      'remoteConfig',
      stored({ schemaVersion: '1.0', minSupportedAppVersion: '1.5.0' }),
    );
    const { config, http } = setup();
    const reading = config.fetchAndApply();
    flushConfig(http, answer.body, answer.status);
    await reading;
    expect(config.minSupportedAppVersion()).toBe('1.5.0');
    expect(config.isVersionSupported()).toBe(false);
  });

  it.each([
    { name: 'no stored copy', cache: null },
    { name: 'a stored copy that is not JSON', cache: '{broken' },
    {
      name: 'a stored copy of another schema',
      cache: stored({ schemaVersion: '2.0', minSupportedAppVersion: '9' }),
    },
  ])('falls back to the defaults with $name', async ({ cache }) => {
    if (cache !== null) localStorage.setItem('remoteConfig', cache);
    const { config, http } = setup();
    const reading = config.fetchAndApply();
    http.expectOne((r) => r.url === CONFIG_URL).error(new ProgressEvent('error'));
    await reading;
    expect(config.config()).toEqual(DEFAULT_REMOTE_CONFIG);
    expect(config.isVersionSupported()).toBe(true);
  });

  it('abandons a reading after 3,000 ms and refreshes every five minutes', async () => {
    vi.useFakeTimers();
    localStorage.setItem('remoteConfig', stored({ schemaVersion: '1.0', env: 'cached' }));
    const { config, http } = setup();
    const start = config.initialize();
    const slow = http.expectOne((r) => r.url === CONFIG_URL);
    await vi.advanceTimersByTimeAsync(CONFIG_FETCH_TIMEOUT_MS - 1);
    expect(slow.cancelled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await start;
    expect(slow.cancelled).toBe(true);
    expect(config.config()['env']).toBe('cached');

    await vi.advanceTimersByTimeAsync(CONFIG_REFRESH_INTERVAL_MS);
    flushConfig(http, { schemaVersion: '1.0', env: 'fresh' });
    await vi.advanceTimersByTimeAsync(0);
    expect(config.config()['env']).toBe('fresh');
    await vi.advanceTimersByTimeAsync(CONFIG_REFRESH_INTERVAL_MS);
    http.expectOne((r) => r.url === CONFIG_URL).flush({ schemaVersion: '1.0' });
    http.verify();
  });

  it('a later reading that lowers the minimum brings the version back', async () => {
    const { config, http } = setup();
    let reading = config.fetchAndApply();
    flushConfig(http, { schemaVersion: '1.0', minSupportedAppVersion: '2.0.0' });
    await reading;
    expect(config.isVersionSupported()).toBe(false);
    reading = config.fetchAndApply();
    flushConfig(http, { schemaVersion: '1.0', minSupportedAppVersion: '1.0.0' });
    await reading;
    expect(config.isVersionSupported()).toBe(true);
  });
});
