import {
  HTTP_INTERCEPTORS,
  HttpClient,
  HttpErrorResponse,
  provideHttpClient,
  withInterceptorsFromDi,
} from '@angular/common/http';
import { HttpTestingController, provideHttpClientTesting } from '@angular/common/http/testing';
import { signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { firstValueFrom } from 'rxjs';

import { AuthService } from '../auth/auth.service';
import { environment } from '../config/environment';
import { RemoteConfigService } from '../config/remote-config.service';
import { ApiBaseUrlInterceptor } from './api-base-url.interceptor';
import { AuthInterceptor } from './auth.interceptor';

const API = environment.apiBase;
const refreshUrl = `${API}/auth/refresh?v=1`;
const settle = () => new Promise<void>((resolve) => setTimeout(resolve));

function setup(
  bases: { api: string | null; fallback: string | null } = {
    api: 'https://a.test/api',
    fallback: 'https://b.test/api',
  },
) {
  TestBed.configureTestingModule({
    providers: [
      provideHttpClient(withInterceptorsFromDi()),
      provideHttpClientTesting(),
      provideRouter([]),
      { provide: HTTP_INTERCEPTORS, useClass: ApiBaseUrlInterceptor, multi: true },
      { provide: HTTP_INTERCEPTORS, useClass: AuthInterceptor, multi: true },
      {
        provide: RemoteConfigService,
        useValue: { apiBaseUrl: signal(bases.api), fallbackApiBaseUrl: signal(bases.fallback) },
      },
    ],
  });
  const router = TestBed.inject(Router);
  const navigate = vi.spyOn(router, 'navigate').mockResolvedValue(true);
  return {
    client: TestBed.inject(HttpClient),
    http: TestBed.inject(HttpTestingController),
    navigate,
  };
}

/** Starts a GET and settles with its body or its HTTP failure. */
function get(client: HttpClient, url: string): Promise<unknown> {
  return firstValueFrom(client.get(url)).catch((e: unknown) => e);
}

const fail = (status: number) => ({ status, statusText: 'Error' });

/** Starts a GET of each path on x.test and refuses each with 401; gives their outcomes. */
async function refuseAll(
  client: HttpClient,
  http: HttpTestingController,
  ...paths: string[]
): Promise<Promise<unknown>[]> {
  const pending = paths.map((path) => get(client, `https://x.test/${path}`));
  for (const path of paths) {
    http.expectOne(`https://x.test/${path}`).flush(null, fail(401));
  }
  await settle();
  return pending;
}

describe('AuthInterceptor', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => TestBed.inject(HttpTestingController).verify());

  it('adds the bearer header only when a token exists', async () => {
    const { client, http } = setup();
    let pending = get(client, 'https://x.test/one');
    let req = http.expectOne('https://x.test/one');
    expect(req.request.headers.has('Authorization')).toBe(false);
    req.flush({});
    await pending;

    localStorage.setItem('ov_token', 'T0');
    pending = get(client, 'https://x.test/two');
    req = http.expectOne('https://x.test/two');
    expect(req.request.headers.get('Authorization')).toBe('Bearer T0');
    req.flush({});
    await pending;
  });

  it('two concurrent 401s cause exactly one refresh, then both are repeated once', async () => {
    localStorage.setItem('ov_access_token', 'OLD');
    localStorage.setItem('ov_refresh_token', 'R1');
    const { client, http, navigate } = setup();
    const [a, b] = await refuseAll(client, http, 'a', 'b');

    const refresh = http.expectOne(refreshUrl);
    expect(refresh.request.headers.get('Authorization')).toBe('Bearer OLD');
    expect(refresh.request.body).toEqual({ refreshToken: 'R1' });
    refresh.flush({ accessToken: 'NEW', refreshToken: 'R2' });
    await settle();

    const repeats = http.match((r) => r.url.startsWith('https://x.test/'));
    expect(repeats.map((r) => r.request.url).sort()).toEqual([
      'https://x.test/a',
      'https://x.test/b',
    ]);
    for (const r of repeats) {
      expect(r.request.headers.get('Authorization')).toBe('Bearer NEW');
      r.flush({ ok: r.request.url });
    }
    expect(await a).toEqual({ ok: 'https://x.test/a' });
    expect(await b).toEqual({ ok: 'https://x.test/b' });
    http.expectNone(refreshUrl);
    expect(navigate).not.toHaveBeenCalled();
    expect(localStorage.getItem('ov_refresh_token')).toBe('R2');
  });

  it.each([401, 500])(
    'a repeat of the refreshing request failing with %i ends the session, no second refresh',
    async (status) => {
      localStorage.setItem('ov_access_token', 'OLD');
      localStorage.setItem('ov_refresh_token', 'R1');
      const { client, http, navigate } = setup();
      const a = get(client, 'https://x.test/a');
      http.expectOne('https://x.test/a').flush(null, fail(401));
      await settle();
      http.expectOne(refreshUrl).flush({ accessToken: 'NEW', refreshToken: 'R2' });
      await settle();
      http.expectOne('https://x.test/a').flush(null, fail(status));
      const outcome = (await a) as HttpErrorResponse;
      expect(outcome.status).toBe(status);
      http.expectNone(refreshUrl);
      expect(navigate).toHaveBeenCalledWith(['/login']);
      expect(localStorage.getItem('ov_access_token')).toBeNull();
    },
  );

  it("a released waiting request's failed repeat passes back with no further action", async () => {
    localStorage.setItem('ov_access_token', 'OLD');
    localStorage.setItem('ov_refresh_token', 'R1');
    const { client, http, navigate } = setup();
    const [a, b] = await refuseAll(client, http, 'a', 'b');
    http.expectOne(refreshUrl).flush({ accessToken: 'NEW', refreshToken: 'R2' });
    await settle();
    http.expectOne('https://x.test/b').flush(null, fail(401));
    http.expectOne('https://x.test/a').flush({ fine: true });
    expect(((await b) as HttpErrorResponse).status).toBe(401);
    expect(await a).toEqual({ fine: true });
    expect(navigate).not.toHaveBeenCalled();
    expect(localStorage.getItem('ov_access_token')).toBe('NEW');
  });

  it('a refused refresh ends the session and every waiting request gets its own 401', async () => {
    localStorage.setItem('ov_access_token', 'OLD');
    localStorage.setItem('ov_refresh_token', 'R1');
    const { client, http, navigate } = setup();
    const [a, b] = await refuseAll(client, http, 'a', 'b');
    http.expectOne(refreshUrl).flush({ msg: 'expired' }, fail(401));
    expect(((await a) as HttpErrorResponse).status).toBe(401);
    expect(((await b) as HttpErrorResponse).status).toBe(401);
    expect(navigate).toHaveBeenCalledWith(['/login']);
    expect(localStorage.getItem('ov_access_token')).toBeNull();
    http.expectNone('https://x.test/a');
  });

  describe('log-out while a refresh is under way', () => {
    it('the refresh answered after log-out signs nobody in and repeats nothing', async () => {
      localStorage.setItem('ov_access_token', 'OLD');
      localStorage.setItem('ov_refresh_token', 'R1');
      const { client, http, navigate } = setup();
      const auth = TestBed.inject(AuthService);
      const [a, b] = await refuseAll(client, http, 'a', 'b');
      const refresh = http.expectOne(refreshUrl);
      auth.logout();
      http.expectOne(`${API}/auth/logout?v=1`).flush({});
      refresh.flush({ accessToken: 'NEW', refreshToken: 'R2' });
      expect(((await a) as HttpErrorResponse).status).toBe(401);
      expect(((await b) as HttpErrorResponse).status).toBe(401);
      http.expectNone((r) => r.url.startsWith('https://x.test/'));
      expect(auth.isLoggedIn()).toBe(false);
      expect(localStorage.length).toBe(0);
      expect(navigate).not.toHaveBeenCalled();
    });

    it('a 401 answered after log-out starts no refresh', async () => {
      localStorage.setItem('ov_access_token', 'OLD');
      localStorage.setItem('ov_refresh_token', 'R1');
      const { client, http, navigate } = setup();
      const a = get(client, 'https://x.test/a');
      TestBed.inject(AuthService).logout();
      http.expectOne(`${API}/auth/logout?v=1`).flush({});
      http.expectOne('https://x.test/a').flush(null, fail(401));
      expect(((await a) as HttpErrorResponse).status).toBe(401);
      await settle();
      http.expectNone(refreshUrl);
      expect(navigate).not.toHaveBeenCalled();
    });
  });

  describe('the refresh ends with its own answer when the request that started it has gone', () => {
    beforeEach(() => {
      localStorage.setItem('ov_access_token', 'OLD');
      localStorage.setItem('ov_refresh_token', 'R1');
    });

    it('releases the requests that wait for it', async () => {
      const { client, http } = setup();
      const starter = client.get('https://x.test/a').subscribe({ error: () => undefined });
      http.expectOne('https://x.test/a').flush(null, fail(401));
      const b = get(client, 'https://x.test/b');
      http.expectOne('https://x.test/b').flush(null, fail(401));
      await settle();
      // As the configuration request does at its time-out.
      starter.unsubscribe();
      http.expectOne(refreshUrl).flush({ accessToken: 'NEW', refreshToken: 'R2' });
      await settle();
      const repeat = http.expectOne('https://x.test/b');
      expect(repeat.request.headers.get('Authorization')).toBe('Bearer NEW');
      repeat.flush({ fine: true });
      expect(await b).toEqual({ fine: true });
      http.expectNone('https://x.test/a');
    });

    it('a later 401 starts a refresh of its own', async () => {
      const { client, http } = setup();
      const starter = client.get('https://x.test/a').subscribe({ error: () => undefined });
      http.expectOne('https://x.test/a').flush(null, fail(401));
      await settle();
      starter.unsubscribe();
      http.expectOne(refreshUrl).flush({ accessToken: 'NEW', refreshToken: 'R2' });
      await settle();

      const c = get(client, 'https://x.test/c');
      http.expectOne('https://x.test/c').flush(null, fail(401));
      await settle();
      const second = http.expectOne(refreshUrl);
      expect(second.request.body).toEqual({ refreshToken: 'R2' });
      second.flush({ accessToken: 'NEWER', refreshToken: 'R3' });
      await settle();
      http.expectOne('https://x.test/c').flush({ fine: true });
      expect(await c).toEqual({ fine: true });
    });

    it('a refresh that fails ends the session', async () => {
      const { client, http, navigate } = setup();
      const starter = client.get('https://x.test/a').subscribe({ error: () => undefined });
      http.expectOne('https://x.test/a').flush(null, fail(401));
      await settle();
      starter.unsubscribe();
      http.expectOne(refreshUrl).flush({ accessToken: 'NEW' });
      await settle();
      expect(navigate).toHaveBeenCalledWith(['/login']);
      expect(localStorage.length).toBe(0);
    });
  });

  it('a 401 on sign-in clears a stored session and opens "/login"', async () => {
    localStorage.setItem('ov_access_token', 'OLD');
    const { client, http, navigate } = setup();
    const url = `${API}/auth/signin?v=1`;
    const pending = firstValueFrom(client.post(url, {})).catch((e: unknown) => e);
    http.expectOne(url).flush({ msg: 'Wrong password' }, fail(401));
    expect(((await pending) as HttpErrorResponse).error).toEqual({ msg: 'Wrong password' });
    expect(navigate).toHaveBeenCalledWith(['/login']);
    expect(localStorage.getItem('ov_access_token')).toBeNull();
    http.expectNone(refreshUrl);
  });

  it('other failures pass through untouched', async () => {
    localStorage.setItem('ov_access_token', 'T');
    const { client, http, navigate } = setup();
    const pending = get(client, 'https://x.test/a');
    http.expectOne('https://x.test/a').flush(null, fail(403));
    expect(((await pending) as HttpErrorResponse).status).toBe(403);
    expect(navigate).not.toHaveBeenCalled();
  });
});

describe('ApiBaseUrlInterceptor', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => TestBed.inject(HttpTestingController).verify());

  it('leaves absolute URLs alone and prefixes "/api" paths', async () => {
    const { client, http } = setup();
    const abs = get(client, 'https://x.test/api/thing');
    http.expectOne('https://x.test/api/thing').flush({});
    await abs;
    const rel = get(client, '/api/ip');
    http.expectOne('https://a.test/api/api/ip').flush({ ip: 1 });
    expect(await rel).toEqual({ ip: 1 });
  });

  it('retries a server failure once on a different fall-back base; that outcome is final', async () => {
    const { client, http } = setup();
    const pending = get(client, '/api/x');
    http.expectOne('https://a.test/api/api/x').flush(null, fail(503));
    http.expectOne('https://b.test/api/api/x').flush(null, fail(502));
    expect(((await pending) as HttpErrorResponse).status).toBe(502);
  });

  it.each([
    {
      name: 'fall-back equal to the base',
      bases: { api: 'https://a.test/api', fallback: 'https://a.test/api' },
      status: 503,
    },
    { name: 'empty fall-back', bases: { api: 'https://a.test/api', fallback: '' }, status: 503 },
    {
      name: 'a 499',
      bases: { api: 'https://a.test/api', fallback: 'https://b.test/api' },
      status: 499,
    },
  ])('passes the failure back for $name', async ({ bases, status }) => {
    const { client, http } = setup(bases);
    const pending = get(client, '/api/x');
    http.expectOne('https://a.test/api/api/x').flush(null, fail(status));
    expect(((await pending) as HttpErrorResponse).status).toBe(status);
  });
});
