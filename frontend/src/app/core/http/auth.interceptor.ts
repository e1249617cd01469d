import {
  HttpErrorResponse,
  HttpEvent,
  HttpHandler,
  HttpInterceptor,
  HttpRequest,
} from '@angular/common/http';
import { Injectable, inject } from '@angular/core';
import { Router } from '@angular/router';
import {
  BehaviorSubject,
  Observable,
  Subject,
  catchError,
  filter,
  from,
  race,
  switchMap,
  take,
  throwError,
} from 'rxjs';

import { AuthService } from '../auth/auth.service';

/**
 * Sends the access token as a bearer token. A 401 starts one refresh of the
 * session; every other request refused while it runs waits for its token, and
 * all are repeated once with it. Repeats go to the next handler, so a repeat
 * refused again never starts a second refresh. When no refresh is possible
 * the session is cleared and the user goes to "/login", and every request
 * still waiting receives its own 401 failure.
 */
@Injectable()
export class AuthInterceptor implements HttpInterceptor {
  private readonly auth = inject(AuthService);
  private readonly router = inject(Router);

  private isRefreshing = false;
  private readonly refreshTokenSubject = new BehaviorSubject<string | null>(null);
  private readonly refreshFailed = new Subject<void>();

  intercept(req: HttpRequest<unknown>, next: HttpHandler): Observable<HttpEvent<unknown>> {
    const token = this.auth.getAccessToken();
    const outgoing = token ? this.addAuthHeader(req, token) : req;
    return next.handle(outgoing).pipe(
      catchError((error: unknown) => {
        if (!(error instanceof HttpErrorResponse) || error.status !== 401) {
          return throwError(() => error);
        }
        if (this.isRefreshRequest(req) || this.isSignInRequest(req)) {
          this.handleRefreshFailure();
          return throwError(() => error);
        }
        return this.handle401Error(req, next, error);
      }),
    );
  }

  private handle401Error(
    req: HttpRequest<unknown>,
    next: HttpHandler,
    failure: HttpErrorResponse,
  ): Observable<HttpEvent<unknown>> {
    if (this.isRefreshing) {
      return race(
        this.refreshTokenSubject.pipe(
          filter((token): token is string => token !== null),
          take(1),
          switchMap((token) => next.handle(this.addAuthHeader(req, token))),
        ),
        this.refreshFailed.pipe(
          take(1),
          switchMap(() => throwError(() => failure)),
        ),
      );
    }

    this.isRefreshing = true;
    this.refreshTokenSubject.next(null);
    return from(this.auth.refreshToken()).pipe(
      switchMap((token) => {
        if (!token) {
          this.handleRefreshFailure();
          return throwError(() => failure);
        }
        this.isRefreshing = false;
        this.refreshTokenSubject.next(token);
        return next.handle(this.addAuthHeader(req, token)).pipe(
          catchError((repeatFailure: unknown) => {
            this.handleRefreshFailure();
            return throwError(() => repeatFailure);
          }),
        );
      }),
    );
  }

  private handleRefreshFailure(): void {
    this.isRefreshing = false;
    this.refreshTokenSubject.next(null);
    this.refreshFailed.next();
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
