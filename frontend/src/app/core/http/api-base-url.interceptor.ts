import {
  HttpErrorResponse,
  HttpEvent,
  HttpHandler,
  HttpInterceptor,
  HttpRequest,
} from '@angular/common/http';
import { Injectable, inject } from '@angular/core';
import { Observable, catchError, throwError } from 'rxjs';

import { RemoteConfigService } from '../config/remote-config.service';

/**
 * Puts the live API base in front of relative "/api" paths and, when such a
 * request fails with a server error, tries it once more on the fall-back base.
 * Absolute URLs pass untouched.
 */
@Injectable()
export class ApiBaseUrlInterceptor implements HttpInterceptor {
  private readonly remoteConfig = inject(RemoteConfigService);

  intercept(req: HttpRequest<unknown>, next: HttpHandler): Observable<HttpEvent<unknown>> {
    if (!req.url.startsWith('/api')) {
      return next.handle(req);
    }
    const base = this.remoteConfig.apiBaseUrl() ?? '';
    return next.handle(req.clone({ url: base + req.url })).pipe(
      catchError((error: unknown) => {
        const fallback = this.remoteConfig.fallbackApiBaseUrl();
        const serverError = error instanceof HttpErrorResponse && error.status >= 500;
        if (serverError && fallback && fallback !== base) {
          return next.handle(req.clone({ url: fallback + req.url }));
        }
        return throwError(() => error);
      }),
    );
  }
}
