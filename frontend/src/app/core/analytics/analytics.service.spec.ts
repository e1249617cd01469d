import { TestBed } from '@angular/core/testing';

import { AnalyticsService, GA_SESSION_TIMEOUT_MS } from './analytics.service';

const START = Date.UTC(2026, 0, 5, 9, 0, 0);
const MINUTE = 60_000;

interface Sent {
  url: string;
  body: {
    client_id: string;
    user_id: string;
    user_properties: unknown;
    events: { name: string; params: Record<string, unknown> }[];
  };
}

describe('AnalyticsService', () => {
  let sent: Sent[];
  let reply: () => Promise<Response>;

  function service(
    settings = { measurementId: 'G-ABCDEFGH12', apiSecret: 'abcdefghijklmnopqrstuv' },
  ) {
    const analytics = TestBed.inject(AnalyticsService);
    analytics.settings = { ...settings, collectUrl: 'https://collect.test/mp/collect' };
    return analytics;
  }

  beforeEach(() => {
    localStorage.clear();
    sent = [];
    reply = async () => new Response(null, { status: 204 });
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(START);
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init: RequestInit) => {
        sent.push({ url, body: JSON.parse(init.body as string) });
        expect(init.headers).toBeUndefined();
        expect(init.method).toBe('POST');
        return reply();
      }),
    );
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('first start: a new client id in both fields, session 1 starting now', async () => {
    await service().trackAppOpen();
    expect(sent).toHaveLength(1);
    const [{ url, body }] = sent;
    expect(url).toBe(
      'https://collect.test/mp/collect?measurement_id=G-ABCDEFGH12&api_secret=abcdefghijklmnopqrstuv',
    );
    expect(Object.keys(body)).toEqual(['client_id', 'user_id', 'user_properties', 'events']);
    expect(body.client_id).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    );
    expect(body.user_id).toBe(body.client_id);
    expect(body.user_properties).toEqual({ platform: { value: 'addon' } });
    expect(body.events).toEqual([
      {
        name: 'popup_opened',
        params: {
          ga_session_id: String(START),
          ga_session_number: 1,
          engagement_time_msec: 100,
          os_type: navigator.platform,
          method: 'app',
        },
      },
    ]);
    expect(localStorage.getItem('ga_session_number')).toBe('1');
    expect(localStorage.getItem('ga_client_id')).toBe(body.client_id);
  });

  it('keeps the session for 30 minutes from its start, then numbers the next', async () => {
    const analytics = service();
    await analytics.trackAppOpen();
    vi.setSystemTime(START + 10 * MINUTE);
    await analytics.trackButtonEvent('install_extension_chrome_clicked');
    vi.setSystemTime(START + GA_SESSION_TIMEOUT_MS);
    await analytics.trackAppOpen();
    vi.setSystemTime(START + 31 * MINUTE);
    await analytics.trackAppOpen();
    const sessions = sent.map((s) => [
      s.body.events[0].params['ga_session_number'],
      s.body.events[0].params['ga_session_id'],
    ]);
    expect(sessions).toEqual([
      [1, String(START)],
      [1, String(START)],
      [1, String(START)],
      [2, String(START + 31 * MINUTE)],
    ]);
    expect(new Set(sent.map((s) => s.body.client_id)).size).toBe(1);
  });

  it('starts the next session when the stored one cannot be read', async () => {
    localStorage.setItem('ga_session_number', '4');
    localStorage.setItem('ga_session_data', '{not json');
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await service().trackAppOpen();
    expect(log.mock.calls[0][0]).toBe('Error parsing session data:');
    expect(sent[0].body.events[0].params['ga_session_number']).toBe(5);
  });

  it('numbers from 1 when the number is missing though a client id exists', async () => {
    localStorage.setItem('ga_client_id', 'kept-id');
    await service().trackAppOpen();
    expect(sent[0].body.client_id).toBe('kept-id');
    expect(sent[0].body.events[0].params['ga_session_number']).toBe(1);
  });

  it('lets session fields win over caller parameters', async () => {
    await service().sendEvent('x', { method: 'mine', extra: 1 });
    expect(sent[0].body.events[0].params).toMatchObject({ extra: 1, method: 'app' });
    expect(Object.keys(sent[0].body.events[0].params).slice(0, 3)).toEqual([
      'method',
      'extra',
      'ga_session_id',
    ]);
  });

  it('reports a refused or failed request only on the console and never throws', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    reply = async () => new Response(null, { status: 400, statusText: 'Bad Request' });
    await expect(service().trackAppOpen()).resolves.toBeUndefined();
    expect(log).toHaveBeenCalledWith('Failed to send GA4 analytics event:', 'Bad Request');
    const down = new TypeError('Failed to fetch');
    reply = async () => Promise.reject(down);
    await expect(service().trackAppOpen()).resolves.toBeUndefined();
    expect(log).toHaveBeenCalledWith('Error sending GA4 analytics event:', down);
  });

  it.each([
    { measurementId: '', apiSecret: 'abcdefghijklmnopqrstuv' },
    { measurementId: 'G-ABCDEFGH12', apiSecret: '' },
  ])('sends nothing and stores nothing without credentials (%o)', async (settings) => {
    await service(settings).trackAppOpen();
    expect(sent).toEqual([]);
    expect(localStorage.length).toBe(0);
  });
});
