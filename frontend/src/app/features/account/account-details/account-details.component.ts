import { formatDate } from '@angular/common';
import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  DestroyRef,
  LOCALE_ID,
  OnInit,
  inject,
} from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { Router } from '@angular/router';

import { AnalyticsService } from '../../../core/analytics/analytics.service';
import { AuthService, UserRecord } from '../../../core/auth/auth.service';
import { buildLinks } from '../../../core/config/environment';
import { RemoteConfigService } from '../../../core/config/remote-config.service';
import { ButtonComponent } from '../../../shared/components/button/button.component';
import { GoBackComponent } from '../../../shared/components/go-back/go-back.component';
import { IconComponent } from '../../../shared/components/icon/icon.component';
import { delayWhileAlive } from '../../../shared/forms/delay';
import { ModalService } from '../../../shared/services/modal.service';
import { openUrl } from '../../../shell';

export type ExtensionBrowser = 'chrome' | 'firefox';

/** "Member since" of a user record: its creation month and year, or "--". */
export function memberSince(user: UserRecord | null, locale: string): string {
  const created = user?.['createAt'] ?? user?.['createdAt'];
  if (typeof created !== 'string' && typeof created !== 'number') {
    return '--';
  }
  try {
    return formatDate(created, 'MMMM y', locale);
  } catch {
    return '--';
  }
}

/** Who is signed in, the browser extension, and the account actions. */
@Component({
  selector: 'app-account-details',
  imports: [ButtonComponent, GoBackComponent, IconComponent],
  templateUrl: './account-details.component.html',
  styleUrl: './account-details.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class AccountDetailsComponent implements OnInit {
  private readonly auth = inject(AuthService);
  private readonly analytics = inject(AnalyticsService);
  private readonly modal = inject(ModalService);
  private readonly remoteConfig = inject(RemoteConfigService);
  private readonly router = inject(Router);
  private readonly changes = inject(ChangeDetectorRef);
  private readonly destroyRef = inject(DestroyRef);
  private readonly locale = inject(LOCALE_ID);

  currentUser: UserRecord | null = null;
  email = '';
  showAccountActions = false;
  deleteAccountMessage = '';

  constructor() {
    this.takeUser(this.auth.getCurrentUser());
  }

  protected get initials(): string {
    return this.email.slice(0, 2).toUpperCase();
  }

  protected get memberSince(): string {
    return memberSince(this.currentUser, this.locale);
  }

  ngOnInit(): void {
    this.auth
      .getUser()
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((user) => {
        if (user) {
          this.takeUser(user);
          this.changes.markForCheck();
        }
      });
    void this.auth.refreshUser().then(() => {
      this.takeUser(this.auth.getCurrentUser());
      this.changes.markForCheck();
    });
  }

  async installExtension(browser: ExtensionBrowser): Promise<void> {
    try {
      await this.analytics.trackButtonEvent(`install_extension_${browser}_clicked`);
    } catch {
      // The analytics outcome never holds back the store page.
    }
    const url =
      browser === 'chrome'
        ? buildLinks.chromeExtensionUrl
        : this.remoteConfig.firefoxExtensionUrl();
    try {
      await openUrl(url);
    } catch (error) {
      console.error('Failed to open extension page:', error);
    }
  }

  toggleAccountActions(): void {
    this.showAccountActions = !this.showAccountActions;
  }

  changePassword(): void {
    void this.router.navigateByUrl('/main/change-password');
  }

  logout(): void {
    this.auth.logout();
    void this.router.navigateByUrl('/login');
  }

  async deleteAccount(): Promise<void> {
    const confirmed = await this.confirmOnThisPage(
      'Delete Account',
      'Are you sure you want to delete your account?',
    );
    if (!confirmed) {
      return;
    }
    const result = await this.auth.deleteAccount();
    if (result.success) {
      this.deleteAccountMessage = 'your account deleted!';
      this.changes.markForCheck();
      // The session is over. A page left while the deletion ran has nowhere to show the
      // message, so the road goes on to "/login" at once.
      if (this.destroyRef.destroyed || (await delayWhileAlive(1200, this.destroyRef))) {
        await this.router.navigateByUrl('/login');
      }
    } else {
      this.deleteAccountMessage = result.message || 'Failed to delete account';
      this.changes.markForCheck();
    }
  }

  /**
   * Asks for a confirmation that belongs to this page: when the page goes while the dialog is
   * open (a link opened another screen), the dialog closes with it, which counts as "Cancel".
   */
  private async confirmOnThisPage(title: string, message: string): Promise<boolean> {
    const closeWithPage = this.destroyRef.onDestroy(() => this.modal.closeModal());
    try {
      return await this.modal.confirm(title, message);
    } finally {
      closeWithPage();
    }
  }

  private takeUser(user: UserRecord | null): void {
    if (!user) {
      return;
    }
    this.currentUser = user;
    this.email = typeof user['email'] === 'string' ? user['email'] : '';
  }
}
