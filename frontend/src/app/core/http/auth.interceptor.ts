import {
  HttpErrorResponse,
  HttpEvent,
  HttpHandler,
  HttpInterceptor,
  HttpRequest,
} from '@angular/common/http';
import { Injectable, inject } from '@angular/core';
import { Router } from '@angular/router';
import { Observable, catchError, from, switchMap, throwError } from 'rxjs';

import { AuthService } from '../auth/auth.service';

/**
 * Sends the access token as a bearer token. A 401 starts one refresh of the session; every
 * other request refused while it runs waits for its token, and all are repeated once with it.
 * Repeats go to the next handler, so a repeat refused again never starts a second refresh.
 * When no refresh is possible the session is cleared and the user goes to "/login", and every
 * request still waiting receives its own 401 failure.
 *
 * The refresh is this interceptor's, not the refused request's: it runs to its answer and then
 * returns to idle even when every request waiting for it has been unsubscribed (the
 * configuration request gives up after three seconds). A request belongs to the session in
 * which it was sent; when the user has left that session by the time its 401 or its refresh
 * answers, the failure is passed back and nothing else happens.
 */
@Injectable()
export class AuthInterceptor implements HttpInterceptor {
  private readonly auth = inject(AuthService);
  private readonly router = inject(Router);

  /** The refresh under way, shared by every request refused while it runs; null when idle. */
  private refresh: Promise<string | null> | null = null;

  private get isRefreshing(): boolean {
    return this.refresh !== null;
  }

  intercept(req: HttpRequest<unknown>, next: HttpHandler): Observable<HttpEvent<unknown>> {
    const session = this.auth.currentSession();
    const token = this.auth.getAccessToken();
    const outgoing = token ? this.addAuthHeader(req, token) : req;
    return next.handle(outgoing).pipe(
      catchError((error: unknown) => {
        if (
          !(error instanceof HttpErrorResponse) ||
          error.status !== 401 ||
          !this.auth.isSession(session)
        ) {
          return throwError(() => error);
        }
        if (this.isRefreshRequest(req) || this.isSignInRequest(req)) {
          this.handleRefreshFailure();
          return throwError(() => error);
        }
        return this.handle401Error(req, next, error, session);
      }),
    );
  }

  private handle401Error(
    req: HttpRequest<unknown>,
    next: HttpHandler,
    failure: HttpErrorResponse,
    session: number,
  ): Observable<HttpEvent<unknown>> {
    const startsRefresh = !this.isRefreshing;
    const refresh = startsRefresh ? this.startRefresh(session) : this.refresh!;
    return from(refresh).pipe(
      switchMap((token) => {
        if (!token || !this.auth.isSession(session)) {
          return throwError(() => failure);
        }
        const repeat = next.handle(this.addAuthHeader(req, token));
        if (!startsRefresh) {
          return repeat;
        }
        return repeat.pipe(
          catchError((repeatFailure: unknown) => {
            if (this.auth.isSession(session)) {
              this.handleRefreshFailure();
            }
            return throwError(() => repeatFailure);
          }),
        );
      }),
    );
  }

  /** Runs one refresh to its answer; a refresh that fails in the session it began ends it. */
  private startRefresh(session: number): Promise<string | null> {
    const refresh = this.auth.refreshToken().then((token) => {
      this.refresh = null;
      if (!token && this.auth.isSession(session)) {
        this.handleRefreshFailure();
      }
      return token;
    });
    this.refresh = refresh;
    return refresh;
  }

  private handleRefreshFailure(): void {
    this.auth.clearAuthState();
    void this.router.navigate(['/login']);
  }

  private addAuthHeader(req: HttpRequest<unknown>, token: string): HttpRequest<unknown> {
    return req.clone({ setHeaders: { Authorization: `Bearer ${token}` } });
  }

  private isRefreshRequest(req: HttpRequest<unknown>): boolean {
    return req.url.includes('/auth/refresh');
  }

  private isSignInRequest(req: HttpRequest<unknown>): boolean {
    return req.url.includes('/auth/signin');
  }
}
