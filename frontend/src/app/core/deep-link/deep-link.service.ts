import { Injectable } from '@angular/core';
import { PRIMARY_OUTLET, Router } from '@angular/router';

/** The in-app path of a link of the application's own scheme, waiting to be opened. */
export interface PendingDeepLink {
  type: 'path';
  value: string;
}

export const DEEP_LINK_PREFIX = 'kestrilo://';

/** "kestrilo://main/faq" becomes "/main/faq"; text without the prefix is already a path. */
export function deepLinkToPath(link: string): string {
  return link.startsWith(DEEP_LINK_PREFIX) ? `/${link.slice(DEEP_LINK_PREFIX.length)}` : link;
}

/**
 * Whether the in-app `url` shows the start screen: "/" (which redirects there) or "/splash",
 * whatever query, fragment or parameters it carries.
 */
export function isStartScreenUrl(router: Router, url: string): boolean {
  const segments = router.parseUrl(url).root.children[PRIMARY_OUTLET]?.segments ?? [];
  return segments.length === 0 || (segments.length === 1 && segments[0].path === 'splash');
}

/** Holds at most one pending in-app path; a newer link replaces an older one. */
@Injectable({ providedIn: 'root' })
export class DeepLinkService {
  private pendingLink: PendingDeepLink | null = null;

  setPendingPath(path: string): void {
    this.pendingLink = { type: 'path', value: path };
  }

  hasPending(): boolean {
    return this.pendingLink !== null;
  }

  /** Opens and clears the pending link; true when there was one, once its navigation has ended. */
  async navigatePending(router: Router): Promise<boolean> {
    const link = this.pendingLink;
    this.pendingLink = null;
    if (!link) {
      return false;
    }
    try {
      await router.navigateByUrl(link.value);
    } catch (e) {
      console.error('Failed to open deep link:', e);
    }
    return true;
  }
}
