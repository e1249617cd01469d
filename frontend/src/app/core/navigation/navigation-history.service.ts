import { Injectable, inject } from '@angular/core';
import { NavigationEnd, Router } from '@angular/router';
import { filter } from 'rxjs';

/**
 * The last few in-app pages, oldest first, so that "Go Back" can walk back
 * inside the application. A navigation made by `goBack` itself is not recorded.
 */
@Injectable({ providedIn: 'root' })
export class NavigationHistoryService {
  private readonly router = inject(Router);

  readonly maxHistorySize = 4;
  private routeStack: string[] = [];
  private suppressNextRecord = false;
  private initialized = false;

  init(): void {
    if (this.initialized) {
      return;
    }
    this.initialized = true;
    this.routeStack = [this.router.url];
    // The service lives as long as the page, and so does this subscription.
    this.router.events
      .pipe(filter((event): event is NavigationEnd => event instanceof NavigationEnd))
      .subscribe((event) => this.record(event.urlAfterRedirects));
  }

  async goBack(fallbackUrl = '/main'): Promise<void> {
    let target = fallbackUrl;
    if (this.routeStack.length > 1) {
      this.routeStack.pop();
      target = this.routeStack[this.routeStack.length - 1];
    }
    this.suppressNextRecord = true;
    await this.router.navigateByUrl(target, { replaceUrl: true });
  }

  /** A copy of the recorded URLs, oldest first. */
  history(): string[] {
    return [...this.routeStack];
  }

  private record(url: string): void {
    if (this.suppressNextRecord) {
      this.suppressNextRecord = false;
      return;
    }
    if (this.routeStack[this.routeStack.length - 1] === url) {
      return;
    }
    this.routeStack.push(url);
    if (this.routeStack.length > this.maxHistorySize) {
      this.routeStack.shift();
    }
  }
}
