import { HttpClient, provideHttpClient } from '@angular/common/http';
import { HttpTestingController, provideHttpClientTesting } from '@angular/common/http/testing';
import { TestBed } from '@angular/core/testing';

import { environment } from '../config/environment';
import { AuthResult, AuthService } from './auth.service';

const url = (path: string) => `${environment.apiBase}${path}?v=1`;
const settle = () => new Promise<void>((resolve) => setTimeout(resolve));
const USER = { id: 'u1', email: 'a@b.c', createAt: '2026-01-01' };

type Answer = { status: number; body: object | null } | { network: true };

function setup() {
  TestBed.configureTestingModule({
    providers: [provideHttpClient(), provideHttpClientTesting()],
  });
  return { auth: TestBed.inject(AuthService), http: TestBed.inject(HttpTestingController) };
}

function answer(http: HttpTestingController, method: string, path: string, reply: Answer) {
  const req = http.expectOne((r) => r.method === method && r.urlWithParams === url(path));
  if ('network' in reply) {
    req.error(new ProgressEvent('error'));
  } else {
    const ok = reply.status >= 200 && reply.status < 300;
    req.flush(reply.body, { status: reply.status, statusText: ok ? 'OK' : 'Error' });
  }
  return req.request;
}

describe('AuthService', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => TestBed.inject(HttpTestingController).verify());

  describe('account operations, answer by answer', () => {
    interface Case {
      name: string;
      run: (auth: AuthService) => Promise<AuthResult>;
      method: string;
      path: string;
      body: unknown;
      reply: Answer;
      expected: AuthResult;
    }
    const cases: Case[] = [
      // sign-up
      {
        name: 'signup ok with empty body',
        run: (a) => a.signup('e', 'p'),
        method: 'POST',
        path: '/auth/signup',
        body: { email: 'e', password: 'p' },
        reply: { status: 200, body: null },
        expected: { success: true, message: 'Signup successful, verification code sent' },
      },
      {
        name: 'signup refused in a 2xx body',
        run: (a) => a.signup('e', 'p'),
        method: 'POST',
        path: '/auth/signup',
        body: { email: 'e', password: 'p' },
        reply: { status: 200, body: { success: false, msg: 'Taken' } },
        expected: { success: false, message: 'Taken' },
      },
      {
        name: 'signup error with msg',
        run: (a) => a.signup('e', 'p'),
        method: 'POST',
        path: '/auth/signup',
        body: { email: 'e', password: 'p' },
        reply: { status: 409, body: { msg: 'Email exists' } },
        expected: { success: false, message: 'Email exists' },
      },
      {
        name: 'signup without network',
        run: (a) => a.signup('e', 'p'),
        method: 'POST',
        path: '/auth/signup',
        body: { email: 'e', password: 'p' },
        reply: { network: true },
        expected: { success: false, message: 'Failed to signup' },
      },
      // verification
      {
        name: 'verify error',
        run: (a) => a.verifyEmail('e', '123'),
        method: 'POST',
        path: '/auth/verify',
        body: { email: 'e', code: '123' },
        reply: { status: 400, body: { msg: 'Bad code' } },
        expected: { success: false, msg: 'Bad code' },
      },
      {
        name: 'verify error without msg',
        run: (a) => a.verifyEmail('e', '123'),
        method: 'POST',
        path: '/auth/verify',
        body: { email: 'e', code: '123' },
        reply: { status: 500, body: null },
        expected: { success: false, msg: undefined },
      },
      {
        name: 'verify 2xx success false',
        run: (a) => a.verifyEmail('e', '1'),
        method: 'POST',
        path: '/auth/verify',
        body: { email: 'e', code: '1' },
        reply: { status: 200, body: { success: false, msg: 'Expired' } },
        expected: { success: false, msg: 'Expired' },
      },
      // sign-in
      {
        name: 'signin without refresh token',
        run: (a) => a.signin('e', 'p'),
        method: 'POST',
        path: '/auth/signin',
        body: { email: 'e', password: 'p' },
        reply: { status: 200, body: { accessToken: 'A', msg: 'half' } },
        expected: { success: false, msg: 'half' },
      },
      {
        name: 'signin without anything',
        run: (a) => a.login('e', 'p'),
        method: 'POST',
        path: '/auth/signin',
        body: { email: 'e', password: 'p' },
        reply: { status: 200, body: null },
        expected: { success: false, msg: 'Login failed' },
      },
      {
        name: 'signin refused',
        run: (a) => a.signin('e', 'p'),
        method: 'POST',
        path: '/auth/signin',
        body: { email: 'e', password: 'p' },
        reply: { status: 401, body: { msg: 'Wrong password' } },
        expected: { success: false, msg: 'Wrong password' },
      },
      // resend
      {
        name: 'resend ok',
        run: (a) => a.resendVerificationCode('e'),
        method: 'POST',
        path: '/auth/resend',
        body: { email: 'e' },
        reply: { status: 200, body: { ok: 1 } },
        expected: { success: true },
      },
      {
        name: 'resend 2xx empty',
        run: (a) => a.resendVerificationCode('e'),
        method: 'POST',
        path: '/auth/resend',
        body: { email: 'e' },
        reply: { status: 200, body: null },
        expected: { success: false },
      },
      {
        name: 'resend error',
        run: (a) => a.resendVerificationCode('e'),
        method: 'POST',
        path: '/auth/resend',
        body: { email: 'e' },
        reply: { status: 429, body: { msg: 'slow' } },
        expected: { success: false },
      },
      // password change
      {
        name: 'change ok',
        run: (a) => a.changePassword('o', 'n'),
        method: 'POST',
        path: '/auth/changepassword',
        body: { currentPassword: 'o', newPassword: 'n' },
        reply: { status: 200, body: { success: true } },
        expected: { success: true },
      },
      {
        name: 'change 2xx empty',
        run: (a) => a.changePassword('o', 'n'),
        method: 'POST',
        path: '/auth/changepassword',
        body: { currentPassword: 'o', newPassword: 'n' },
        reply: { status: 200, body: null },
        expected: { success: false, message: 'Failed to change password' },
      },
      {
        name: 'change error with message',
        run: (a) => a.changePassword('o', 'n'),
        method: 'POST',
        path: '/auth/changepassword',
        body: { currentPassword: 'o', newPassword: 'n' },
        reply: { status: 400, body: { message: 'Wrong current password' } },
        expected: { success: false, message: 'Wrong current password' },
      },
      // recovery
      {
        name: 'forgot ok',
        run: (a) => a.forgotPassword('e'),
        method: 'POST',
        path: '/auth/forgotpassword',
        body: { email: 'e' },
        reply: { status: 200, body: {} },
        expected: { success: true, message: 'Recovery code sent to your email' },
      },
      {
        name: 'forgot 2xx empty',
        run: (a) => a.forgotPassword('e'),
        method: 'POST',
        path: '/auth/forgotpassword',
        body: { email: 'e' },
        reply: { status: 200, body: null },
        expected: { success: false, message: 'Email is not correct' },
      },
      {
        name: 'forgot 404 without message',
        run: (a) => a.forgotPassword('e'),
        method: 'POST',
        path: '/auth/forgotpassword',
        body: { email: 'e' },
        reply: { status: 404, body: { error: 'x' } },
        expected: { success: false, message: 'Email not found' },
      },
      {
        name: 'forgot 2xx success false with message',
        run: (a) => a.forgotPassword('e'),
        method: 'POST',
        path: '/auth/forgotpassword',
        body: { email: 'e' },
        reply: { status: 200, body: { success: false, message: 'No such user' } },
        expected: { success: false, message: 'No such user' },
      },
      // reset
      {
        name: 'reset ok',
        run: (a) => a.resetPassword('e', 'c', 'n'),
        method: 'POST',
        path: '/auth/resetpassword',
        body: { email: 'e', code: 'c', newPassword: 'n' },
        reply: { status: 200, body: { success: true } },
        expected: { success: true, message: 'Password reset successfully' },
      },
      {
        name: 'reset 2xx success false',
        run: (a) => a.resetPassword('e', 'c', 'n'),
        method: 'POST',
        path: '/auth/resetpassword',
        body: { email: 'e', code: 'c', newPassword: 'n' },
        reply: { status: 200, body: { success: false } },
        expected: { success: false, message: 'Invalid recovery code' },
      },
      {
        name: 'reset error',
        run: (a) => a.resetPassword('e', 'c', 'n'),
        method: 'POST',
        path: '/auth/resetpassword',
        body: { email: 'e', code: 'c', newPassword: 'n' },
        reply: { network: true },
        expected: { success: false, message: 'Failed to reset password' },
      },
    ];

    it.each(cases)('$name', async ({ run, method, path, body, reply, expected }) => {
      const { auth, http } = setup();
      const result = run(auth);
      const sent = answer(http, method, path, reply);
      expect(sent.body).toEqual(body);
      expect(await result).toEqual(expected);
      expect(localStorage.getItem('ov_access_token')).toBeNull();
      expect(localStorage.getItem('ov_refresh_token')).toBeNull();
    });
  });

  it('signs in, stores both tokens, then fetches the user before answering', async () => {
    const { auth, http } = setup();
    const result = auth.signin('e', 'p');
    answer(http, 'POST', '/auth/signin', {
      status: 200,
      body: { accessToken: 'A1', refreshToken: 'R1' },
    });
    await settle();
    expect(localStorage.getItem('ov_access_token')).toBe('A1');
    expect(localStorage.getItem('ov_token')).toBe('A1');
    expect(localStorage.getItem('ov_refresh_token')).toBe('R1');
    let done = false;
    void result.then(() => (done = true));
    await settle();
    expect(done).toBe(false);
    answer(http, 'GET', '/auth/user', { status: 200, body: USER });
    expect(await result).toEqual({ success: true });
    expect(auth.getCurrentUser()).toEqual(USER);
    expect(JSON.parse(localStorage.getItem('ov_user')!)).toEqual(USER);
  });

  it('takes `token` when a sign-in answer has no `accessToken`', async () => {
    const { auth, http } = setup();
    const result = auth.signin('e', 'p');
    answer(http, 'POST', '/auth/signin', { status: 200, body: { token: 'T', refreshToken: 'R' } });
    await settle();
    answer(http, 'GET', '/auth/user', { status: 500, body: null });
    expect(await result).toEqual({ success: true });
    expect(localStorage.getItem('ov_access_token')).toBe('T');
    expect(localStorage.getItem('ov_token')).toBe('T');
    expect(auth.getCurrentUser()).toBeNull();
  });

  it('verifies: an empty 2xx stores nothing and fetches no user', async () => {
    const { auth, http } = setup();
    const result = auth.verifyEmail('e', '1');
    answer(http, 'POST', '/auth/verify', { status: 200, body: null });
    expect(await result).toEqual({ success: true });
    expect(auth.isLoggedIn()).toBe(false);
  });

  it('verifies: takes the access token only, never the refresh token', async () => {
    const { auth, http } = setup();
    const result = auth.verifyEmail('e', '1');
    answer(http, 'POST', '/auth/verify', {
      status: 200,
      body: { accessToken: 'V', refreshToken: 'NEW' },
    });
    await settle();
    answer(http, 'GET', '/auth/user', { status: 200, body: USER });
    expect(await result).toEqual({ success: true });
    expect(localStorage.getItem('ov_access_token')).toBe('V');
    expect(localStorage.getItem('ov_token')).toBe('V');
    expect(localStorage.getItem('ov_refresh_token')).toBeNull();
    expect(auth.getCurrentUser()).toEqual(USER);
  });

  it('verifies while another account is signed in: that session ends first, on the service too', async () => {
    const OTHER = { id: 'u0', email: 'first@b.c' };
    localStorage.setItem('ov_access_token', 'A0');
    localStorage.setItem('ov_token', 'A0');
    localStorage.setItem('ov_refresh_token', 'R0');
    localStorage.setItem('ov_user', JSON.stringify(OTHER));
    const { auth, http } = setup();
    const users: unknown[] = [];
    auth.user$.subscribe((user) => users.push(user));
    const result = auth.verifyEmail('e', '1');
    answer(http, 'POST', '/auth/verify', {
      status: 200,
      body: { accessToken: 'V', refreshToken: 'NEW' },
    });
    await settle();
    answer(http, 'POST', '/auth/logout', { status: 200, body: {} });
    expect(localStorage.getItem('ov_refresh_token')).toBeNull();
    answer(http, 'GET', '/auth/user', { status: 200, body: USER });
    expect(await result).toEqual({ success: true });
    expect(localStorage.getItem('ov_access_token')).toBe('V');
    expect(localStorage.getItem('ov_token')).toBe('V');
    expect(localStorage.getItem('ov_refresh_token')).toBeNull();
    expect(JSON.parse(localStorage.getItem('ov_user')!)).toEqual(USER);
    expect(users).toEqual([OTHER, null, USER]);
    // With no refresh token left, a refused access token cannot bring the first account back.
    expect(await auth.refreshToken()).toBeNull();
  });

  it('a verification that is refused leaves the signed-in session as it was', async () => {
    localStorage.setItem('ov_access_token', 'A0');
    localStorage.setItem('ov_refresh_token', 'R0');
    const { auth, http } = setup();
    const result = auth.verifyEmail('e', '1');
    answer(http, 'POST', '/auth/verify', { status: 400, body: { msg: 'Invalid code' } });
    expect(await result).toEqual({ success: false, msg: 'Invalid code' });
    expect(localStorage.getItem('ov_access_token')).toBe('A0');
    expect(localStorage.getItem('ov_refresh_token')).toBe('R0');
  });

  describe('refreshToken', () => {
    it('sends nothing without a stored refresh token', async () => {
      const { auth } = setup();
      expect(await auth.refreshToken()).toBeNull();
    });

    it('reads the refresh token from storage and replaces both tokens', async () => {
      localStorage.setItem('ov_refresh_token', 'R0');
      const { auth, http } = setup();
      const result = auth.refreshToken();
      const sent = answer(http, 'POST', '/auth/refresh', {
        status: 200,
        body: { accessToken: 'A2', refreshToken: 'R2' },
      });
      expect(sent.body).toEqual({ refreshToken: 'R0' });
      expect(await result).toBe('A2');
      expect(auth.getAccessToken()).toBe('A2');
      expect(localStorage.getItem('ov_refresh_token')).toBe('R2');
    });

    it.each([
      { status: 200, body: { accessToken: 'A2' } },
      { status: 500, body: null },
    ])('answers null and keeps the session on $status %o', async (reply) => {
      localStorage.setItem('ov_refresh_token', 'R0');
      localStorage.setItem('ov_access_token', 'A0');
      const { auth, http } = setup();
      const result = auth.refreshToken();
      answer(http, 'POST', '/auth/refresh', reply);
      expect(await result).toBeNull();
      expect(auth.getAccessToken()).toBe('A0');
      expect(localStorage.getItem('ov_refresh_token')).toBe('R0');
    });
  });

  describe('session', () => {
    it('counts a legacy "ov_token" alone as logged in and keeps it in memory', () => {
      localStorage.setItem('ov_token', 'L');
      const { auth } = setup();
      expect(auth.isLoggedIn()).toBe(true);
      localStorage.removeItem('ov_token');
      expect(auth.getAccessToken()).toBe('L');
    });

    it('publishes the stored user at construction and ignores unreadable text', () => {
      localStorage.setItem('ov_user', JSON.stringify(USER));
      expect(setup().auth.getCurrentUser()).toEqual(USER);
      TestBed.resetTestingModule();
      localStorage.setItem('ov_user', '{nope');
      expect(setup().auth.getCurrentUser()).toBeNull();
    });

    it('clearAuthState removes every key and publishes none', () => {
      for (const k of ['ov_access_token', 'ov_token', 'ov_refresh_token'])
        localStorage.setItem(k, 'x');
      localStorage.setItem('ov_user', JSON.stringify(USER));
      const { auth } = setup();
      const seen: unknown[] = [];
      auth.user$.subscribe((u) => seen.push(u));
      auth.clearAuthState();
      expect(localStorage.length).toBe(0);
      expect(seen).toEqual([USER, null]);
      expect(auth.isAuthorized()).toBe(false);
    });
  });

  describe('logout', () => {
    it('sends the call with the closing token, clears at once, ignores the answer', () => {
      localStorage.setItem('ov_access_token', 'A');
      const { auth, http } = setup();
      auth.logout();
      expect(auth.isLoggedIn()).toBe(false);
      const req = http.expectOne(url('/auth/logout'));
      expect(req.request.body).toEqual({});
      req.flush(null, { status: 500, statusText: 'Error' });
    });

    it('sends nothing without a token, twice', () => {
      const { auth } = setup();
      auth.logout();
      auth.logout();
      expect(auth.isLoggedIn()).toBe(false);
    });
  });

  describe('validateToken and fetchAndSetUser', () => {
    it('sends nothing without a token', async () => {
      expect(await setup().auth.validateToken()).toBe(false);
    });

    it('takes a good record as the user', async () => {
      localStorage.setItem('ov_access_token', 'A');
      const { auth, http } = setup();
      const result = auth.validateToken();
      answer(http, 'GET', '/auth/user', { status: 200, body: USER });
      expect(await result).toBe(true);
      expect(auth.getCurrentUser()).toEqual(USER);
    });

    it.each([
      { status: 200, body: { error: 'expired' } },
      { status: 401, body: null },
    ])('clears the session on %o', async (reply) => {
      localStorage.setItem('ov_access_token', 'A');
      localStorage.setItem('ov_refresh_token', 'R');
      const { auth, http } = setup();
      const result = auth.validateToken();
      answer(http, 'GET', '/auth/user', reply);
      expect(await result).toBe(false);
      expect(localStorage.length).toBe(0);
    });

    it('fetchAndSetUser stores a body with an error field, and ignores failures', async () => {
      const { auth, http } = setup();
      let pending = auth.refreshUser();
      answer(http, 'GET', '/auth/user', { status: 200, body: { error: 'x' } });
      await pending;
      expect(auth.getCurrentUser()).toEqual({ error: 'x' });
      pending = auth.fetchAndSetUser();
      answer(http, 'GET', '/auth/user', { status: 503, body: null });
      await pending;
      expect(auth.getCurrentUser()).toEqual({ error: 'x' });
    });
  });

  describe('deleteAccount', () => {
    it('refuses without an id and sends nothing', async () => {
      const { auth } = setup();
      auth.setUser({ email: 'a' });
      expect(await auth.deleteAccount()).toEqual({ success: false, message: 'User id not found' });
    });

    it('deletes by `_id`, then logs out with the token still present', async () => {
      localStorage.setItem('ov_access_token', 'A');
      const { auth, http } = setup();
      auth.setUser({ _id: 42 });
      const result = auth.deleteAccount();
      answer(http, 'DELETE', '/auth/account/42', { status: 200, body: { ok: true } });
      await settle();
      const logout = http.expectOne(url('/auth/logout'));
      expect(await result).toEqual({ success: true });
      expect(auth.isLoggedIn()).toBe(false);
      logout.flush({});
    });

    it('fails and keeps the session on a 200 whose body cannot be read', async () => {
      localStorage.setItem('ov_access_token', 'A');
      const { auth, http } = setup();
      auth.setUser(USER);
      const result = auth.deleteAccount();
      // What the client reports for a 200 answer whose body is not JSON.
      http
        .expectOne(url('/auth/account/u1'))
        .error(new ProgressEvent('error'), { status: 200, statusText: 'OK' });
      expect(await result).toEqual({ success: false, message: 'Failed to delete account' });
      expect(auth.isLoggedIn()).toBe(true);
    });

    it.each([
      { reply: { status: 204, body: null }, message: 'Failed to delete account' },
      { reply: { status: 403, body: { message: 'Not yours' } }, message: 'Not yours' },
    ])('fails and keeps the session on $reply.status', async ({ reply, message }) => {
      localStorage.setItem('ov_access_token', 'A');
      const { auth, http } = setup();
      auth.setUser(USER);
      const result = auth.deleteAccount();
      answer(http, 'DELETE', '/auth/account/u1', reply);
      expect(await result).toEqual({ success: false, message });
      expect(auth.isLoggedIn()).toBe(true);
    });
  });

  describe('an answer of a session the user has left is dropped', () => {
    const signedIn = () => {
      localStorage.setItem('ov_access_token', 'A');
      localStorage.setItem('ov_refresh_token', 'R1');
      const rig = setup();
      rig.auth.setUser(USER);
      return rig;
    };
    const logOut = (auth: AuthService, http: HttpTestingController) => {
      auth.logout();
      answer(http, 'POST', '/auth/logout', { status: 200, body: {} });
    };
    const signInAgain = async (auth: AuthService, http: HttpTestingController) => {
      const result = auth.signin('e', 'p');
      answer(http, 'POST', '/auth/signin', {
        status: 200,
        body: { accessToken: 'B', refreshToken: 'RB' },
      });
      await settle();
      answer(http, 'GET', '/auth/user', { status: 200, body: { id: 'u2' } });
      expect(await result).toEqual({ success: true });
    };
    const stillSignedInAgain = (auth: AuthService) => {
      expect(localStorage.getItem('ov_access_token')).toBe('B');
      expect(localStorage.getItem('ov_refresh_token')).toBe('RB');
      expect(auth.getCurrentUser()).toEqual({ id: 'u2' });
    };

    it('a refresh answered after log-out stores no token', async () => {
      const { auth, http } = signedIn();
      const renewed = auth.refreshToken();
      logOut(auth, http);
      answer(http, 'POST', '/auth/refresh', {
        status: 200,
        body: { accessToken: 'NEW', refreshToken: 'R2' },
      });
      expect(await renewed).toBeNull();
      expect(auth.isLoggedIn()).toBe(false);
      expect(localStorage.length).toBe(0);
    });

    it('a refresh answered after log-out and a new sign-in leaves the new session', async () => {
      const { auth, http } = signedIn();
      const renewed = auth.refreshToken();
      logOut(auth, http);
      await signInAgain(auth, http);
      answer(http, 'POST', '/auth/refresh', {
        status: 200,
        body: { accessToken: 'NEW', refreshToken: 'R2' },
      });
      expect(await renewed).toBeNull();
      stillSignedInAgain(auth);
    });

    it.each([
      ['refreshUser', (auth: AuthService) => auth.refreshUser()],
      ['validateToken', (auth: AuthService) => auth.validateToken()],
    ])('the user record of %s answered after log-out is not written back', async (_, run) => {
      const { auth, http } = signedIn();
      const pending = run(auth);
      logOut(auth, http);
      answer(http, 'GET', '/auth/user', { status: 200, body: USER });
      await pending;
      expect(auth.getCurrentUser()).toBeNull();
      expect(localStorage.getItem('ov_user')).toBeNull();
    });

    it('a deletion answered after log-out and a new sign-in does not end the new session', async () => {
      const { auth, http } = signedIn();
      const result = auth.deleteAccount();
      logOut(auth, http);
      await signInAgain(auth, http);
      answer(http, 'DELETE', '/auth/account/u1', { status: 200, body: { ok: true } });
      await result;
      http.expectNone(url('/auth/logout'));
      stillSignedInAgain(auth);
    });
  });

  it('turns an unexpected exception into a result', async () => {
    const { auth } = setup();
    const boom = Object.assign(new Error('disk full'), { msg: 'boom' });
    vi.spyOn(TestBed.inject(HttpClient), 'request').mockImplementation(() => {
      throw boom;
    });
    expect(await auth.signup('e', 'p')).toEqual({ success: false, message: 'boom' });
    expect(await auth.changePassword('a', 'b')).toEqual({ success: false, message: 'disk full' });
    expect(await auth.verifyEmail('e', 'c')).toEqual({ success: false });
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(await auth.resendVerificationCode('e')).toEqual({ success: false });
    expect(log).toHaveBeenCalledWith('Failed to resend verification code:', boom);
  });
});
