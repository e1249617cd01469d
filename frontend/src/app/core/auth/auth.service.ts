import { HttpClient, HttpErrorResponse } from '@angular/common/http';
import { Injectable, inject } from '@angular/core';
import { BehaviorSubject, Observable, firstValueFrom } from 'rxjs';

import { environment } from '../config/environment';
import { JsonRecord, isRecord, textField } from '../http/json';

/** The outcome of an account operation; the text sits in `message` or `msg` by operation. */
export interface AuthResult {
  success: boolean;
  message?: string;
  msg?: string;
}

/** The user record exactly as "/auth/user" answers it. */
export type UserRecord = JsonRecord;

/** One answered call: `ok` for a 2xx answer the client could read, with its body (null when empty). */
interface CallOutcome {
  ok: boolean;
  status: number;
  body: unknown;
}

/**
 * The account API and the signed-in session. Operations never throw: HTTP
 * failures and unexpected exceptions become ordinary results.
 */
@Injectable({ providedIn: 'root' })
export class AuthService {
  private readonly http = inject(HttpClient);

  readonly accessTokenKey = 'ov_access_token';
  readonly legacyTokenKey = 'ov_token';
  readonly refreshTokenKey = 'ov_refresh_token';
  readonly userKey = 'ov_user';
  readonly apiVersion = '1';

  private accessTokenInMemory: string | null = this.readStoredAccessToken();
  /**
   * Which session the service is in: every sign-in and every clearing of the session begins a
   * new one. An answer to a call started in a session the user has since left is dropped, so
   * that it can neither bring back the old session nor change the one that followed it.
   */
  private session = 0;
  private readonly userSubject = new BehaviorSubject<UserRecord | null>(this.readStoredUser());
  readonly user$: Observable<UserRecord | null> = this.userSubject.asObservable();

  // ---- account calls --------------------------------------------------------

  async signup(email: string, password: string): Promise<AuthResult> {
    try {
      const answer = await this.call('POST', '/auth/signup', { email, password });
      if (!answer.ok || this.bodySaysFailure(answer.body)) {
        return { success: false, message: textField(answer.body, 'msg') ?? 'Failed to signup' };
      }
      await this.delay(100);
      return { success: true, message: 'Signup successful, verification code sent' };
    } catch (e) {
      return { success: false, message: textField(e, 'msg') ?? 'Network error' };
    }
  }

  async verifyEmail(email: string, code: string): Promise<AuthResult> {
    try {
      const answer = await this.call('POST', '/auth/verify', { email, code });
      if (!answer.ok || this.bodySaysFailure(answer.body)) {
        return { success: false, msg: textField(answer.body, 'msg') };
      }
      const token = this.extractAccessToken(answer.body);
      if (token) {
        // The verified account's session holds its access token alone. Whatever session came
        // before it ends first, on the service too: otherwise its refresh token would stay
        // and renew the old account once the new token is refused.
        this.logout();
        this.setAccessToken(token);
        await this.fetchAndSetUser();
      }
      return { success: true };
    } catch {
      return { success: false };
    }
  }

  async signin(email: string, password: string): Promise<AuthResult> {
    try {
      const answer = await this.call('POST', '/auth/signin', { email, password });
      const access = answer.ok ? this.extractAccessToken(answer.body) : null;
      const refresh = answer.ok ? this.extractRefreshToken(answer.body) : null;
      if (!access || !refresh) {
        return { success: false, msg: textField(answer.body, 'msg') ?? 'Login failed' };
      }
      this.session++;
      this.setAuthTokens(answer.body);
      await this.fetchAndSetUser();
      return { success: true };
    } catch (e) {
      return { success: false, msg: textField(e, 'msg') };
    }
  }

  login(email: string, password: string): Promise<AuthResult> {
    return this.signin(email, password);
  }

  /** Renews the session with the stored refresh token; answers the new access token or null. */
  async refreshToken(): Promise<string | null> {
    const refreshToken = localStorage.getItem(this.refreshTokenKey);
    if (!refreshToken) {
      return null;
    }
    try {
      const session = this.session;
      const answer = await this.call('POST', '/auth/refresh', { refreshToken });
      const access = answer.ok ? this.extractAccessToken(answer.body) : null;
      if (!access || !this.extractRefreshToken(answer.body) || !this.isSession(session)) {
        return null;
      }
      this.setAuthTokens(answer.body);
      return access;
    } catch {
      return null;
    }
  }

  /** Tells the service the session ends (not awaited) and clears it at once. */
  logout(): void {
    if (this.getAccessToken()) {
      // Subscribing sends the call now, so it still carries the closing session's token.
      this.http.post(this.buildUrl('/auth/logout'), {}).subscribe({ error: () => undefined });
    }
    this.clearAuthState();
  }

  async validateToken(): Promise<boolean> {
    if (!this.getAccessToken()) {
      return false;
    }
    const session = this.session;
    try {
      const answer = await this.call('GET', '/auth/user');
      if (!this.isSession(session)) {
        return false;
      }
      if (answer.ok && isRecord(answer.body) && !answer.body['error']) {
        this.setUser(answer.body);
        return true;
      }
    } catch {
      // Treated like a refused token below.
    }
    if (this.isSession(session)) {
      this.clearAuthState();
    }
    return false;
  }

  refreshUser(): Promise<void> {
    return this.fetchAndSetUser();
  }

  async fetchAndSetUser(): Promise<void> {
    try {
      const session = this.session;
      const answer = await this.call('GET', '/auth/user');
      if (answer.ok && isRecord(answer.body) && this.isSession(session)) {
        this.setUser(answer.body);
      }
    } catch (e) {
      console.error('Failed to fetch user info:', e);
    }
  }

  async resendVerificationCode(email: string): Promise<AuthResult> {
    try {
      const answer = await this.call('POST', '/auth/resend', { email });
      return { success: answer.ok && answer.body !== null && answer.body !== undefined };
    } catch (e) {
      console.error('Failed to resend verification code:', e);
      return { success: false };
    }
  }

  changePassword(currentPassword: string, newPassword: string): Promise<AuthResult> {
    return this.passwordOperation(
      '/auth/changepassword',
      { currentPassword, newPassword },
      {
        success: undefined,
        afterError: 'Failed to change password',
        after2xx: 'Failed to change password',
      },
    );
  }

  forgotPassword(email: string): Promise<AuthResult> {
    return this.passwordOperation(
      '/auth/forgotpassword',
      { email },
      {
        success: 'Recovery code sent to your email',
        afterError: 'Email not found',
        after2xx: 'Email is not correct',
      },
    );
  }

  resetPassword(email: string, code: string, newPassword: string): Promise<AuthResult> {
    return this.passwordOperation(
      '/auth/resetpassword',
      { email, code, newPassword },
      {
        success: 'Password reset successfully',
        afterError: 'Failed to reset password',
        after2xx: 'Invalid recovery code',
      },
    );
  }

  async deleteAccount(): Promise<AuthResult> {
    try {
      const user = this.getCurrentUser();
      const id = user?.['id'] ?? user?.['_id'];
      if (id === undefined || id === null || id === '') {
        return { success: false, message: 'User id not found' };
      }
      const session = this.session;
      const answer = await this.call('DELETE', `/auth/account/${String(id)}`);
      // Exactly 200: a 200 whose body the client could not read is an error answer.
      if (!answer.ok || answer.status !== 200) {
        return {
          success: false,
          message: textField(answer.body, 'message') ?? 'Failed to delete account',
        };
      }
      // The deleted account's session ends, unless the user has already left it.
      if (this.isSession(session)) {
        this.logout();
      }
      return { success: true };
    } catch (e) {
      return { success: false, message: this.exceptionMessage(e) };
    }
  }

  // ---- session --------------------------------------------------------------

  getAccessToken(): string | null {
    if (!this.accessTokenInMemory) {
      this.accessTokenInMemory = this.readStoredAccessToken();
    }
    return this.accessTokenInMemory;
  }

  async getToken(): Promise<string | null> {
    return this.getAccessToken();
  }

  async hasToken(): Promise<boolean> {
    return this.getAccessToken() !== null;
  }

  isLoggedIn(): boolean {
    return this.getAccessToken() !== null;
  }

  isAuthorized(): boolean {
    return this.isLoggedIn();
  }

  getUser(): Observable<UserRecord | null> {
    return this.user$;
  }

  getCurrentUser(): UserRecord | null {
    return this.userSubject.value;
  }

  setUser(user: UserRecord | null): void {
    if (user) {
      localStorage.setItem(this.userKey, JSON.stringify(user));
    } else {
      localStorage.removeItem(this.userKey);
    }
    this.userSubject.next(user);
  }

  /** The session the service is in now; see `isSession`. */
  currentSession(): number {
    return this.session;
  }

  /** Whether `session` (from `currentSession`) is still the one the service is in. */
  isSession(session: number): boolean {
    return session === this.session;
  }

  clearAuthState(): void {
    this.session++;
    this.accessTokenInMemory = null;
    localStorage.removeItem(this.accessTokenKey);
    localStorage.removeItem(this.refreshTokenKey);
    localStorage.removeItem(this.legacyTokenKey);
    this.setUser(null);
  }

  // ---- helpers --------------------------------------------------------------

  buildUrl(path: string): string {
    return `${environment.apiBase}${path}?v=${this.apiVersion}`;
  }

  extractAccessToken(body: unknown): string | null {
    return textField(body, 'accessToken') || textField(body, 'token') || null;
  }

  extractRefreshToken(body: unknown): string | null {
    return textField(body, 'refreshToken') || null;
  }

  setAuthTokens(body: unknown): void {
    const access = this.extractAccessToken(body);
    const refresh = this.extractRefreshToken(body);
    if (!access || !refresh) {
      return;
    }
    this.setAccessToken(access);
    localStorage.setItem(this.refreshTokenKey, refresh);
  }

  setAccessToken(token: string): void {
    this.accessTokenInMemory = token;
    localStorage.setItem(this.accessTokenKey, token);
    localStorage.setItem(this.legacyTokenKey, token);
  }

  delay(ms: number): Promise<void> {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  /**
   * Sends one call and settles with its outcome; an HTTP failure (error status,
   * unreadable body, no answer at all) is an outcome too. Anything else throws.
   */
  private async call(
    method: 'GET' | 'POST' | 'DELETE',
    path: string,
    body?: JsonRecord,
  ): Promise<CallOutcome> {
    try {
      const response = await firstValueFrom(
        this.http.request<unknown>(method, this.buildUrl(path), { body, observe: 'response' }),
      );
      return { ok: true, status: response.status, body: response.body };
    } catch (e) {
      if (e instanceof HttpErrorResponse) {
        return { ok: false, status: e.status, body: isRecord(e.error) ? e.error : null };
      }
      throw e;
    }
  }

  /** Shared shape of the three password operations: a 2xx body without `success` false succeeds. */
  private async passwordOperation(
    path: string,
    body: JsonRecord,
    texts: { success: string | undefined; afterError: string; after2xx: string },
  ): Promise<AuthResult> {
    try {
      const answer = await this.call('POST', path, body);
      if (answer.ok && isRecord(answer.body) && answer.body['success'] !== false) {
        return texts.success === undefined
          ? { success: true }
          : { success: true, message: texts.success };
      }
      const fallback = answer.ok ? texts.after2xx : texts.afterError;
      return { success: false, message: textField(answer.body, 'message') ?? fallback };
    } catch (e) {
      return { success: false, message: this.exceptionMessage(e) };
    }
  }

  private bodySaysFailure(body: unknown): boolean {
    return isRecord(body) && body['success'] === false;
  }

  private exceptionMessage(e: unknown): string {
    return (e instanceof Error && e.message) || 'Network error';
  }

  private readStoredAccessToken(): string | null {
    return (
      localStorage.getItem(this.accessTokenKey) || localStorage.getItem(this.legacyTokenKey) || null
    );
  }

  private readStoredUser(): UserRecord | null {
    const raw = localStorage.getItem(this.userKey);
    if (!raw) {
      return null;
    }
    try {
      const user: unknown = JSON.parse(raw);
      return isRecord(user) ? user : null;
    } catch {
      // Only this service writes the key; unreadable text is treated as no record.
      return null;
    }
  }
}
