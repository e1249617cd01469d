import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  DestroyRef,
  OnDestroy,
  OnInit,
  inject,
} from '@angular/core';
import { Router } from '@angular/router';

import { AuthService } from '../../core/auth/auth.service';
import { DeepLinkService, isStartScreenUrl } from '../../core/deep-link/deep-link.service';

export const SPLASH_REVEAL_MS = 120;
export const SPLASH_READY_MS = 400;
export const SPLASH_DECISION_MS = 1_500;

/**
 * The start screen: its animation runs while it waits 1,500 ms, then it sends
 * the user to sign-up, log-in, the pending deep link or the proxy page. A link
 * that leads back here (a path no route matches, or this screen itself) leaves
 * the screen up, and the router keeps it as it is: it then waits once more and
 * decides again, so it always moves on.
 */
@Component({
  selector: 'app-splash',
  templateUrl: './splash.component.html',
  styleUrl: './splash.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class SplashComponent implements OnInit, OnDestroy {
  private readonly auth = inject(AuthService);
  private readonly router = inject(Router);
  private readonly deepLinks = inject(DeepLinkService);
  private readonly changeDetector = inject(ChangeDetectorRef);
  private readonly destroyRef = inject(DestroyRef);

  protected backgroundVisible = false;
  protected backgroundReady = false;
  protected brandVisible = false;
  protected readonly glassLines = Array.from({ length: 6 }, (_, i) => i);
  private animationTimers: ReturnType<typeof setTimeout>[] = [];
  /** The wait after a link that led back here; it ends with the screen. */
  private repeatedDecision: ReturnType<typeof setTimeout> | null = null;

  ngOnInit(): void {
    this.animationTimers = [
      setTimeout(() => this.reveal(), SPLASH_REVEAL_MS),
      setTimeout(() => this.markReady(), SPLASH_READY_MS),
    ];
    // Not cancelled with the screen: the decision is made even if it was left.
    setTimeout(() => void this.decide(), SPLASH_DECISION_MS);
  }

  ngOnDestroy(): void {
    this.animationTimers.forEach((timer) => clearTimeout(timer));
    this.animationTimers = [];
    if (this.repeatedDecision !== null) {
      clearTimeout(this.repeatedDecision);
      this.repeatedDecision = null;
    }
  }

  private reveal(): void {
    this.backgroundVisible = true;
    this.brandVisible = true;
    this.changeDetector.markForCheck();
  }

  private markReady(): void {
    this.backgroundReady = true;
    this.changeDetector.markForCheck();
  }

  private async decide(): Promise<void> {
    if (!(await this.auth.hasToken())) {
      await this.router.navigateByUrl('/signup');
      return;
    }
    if (!(await this.auth.validateToken())) {
      await this.router.navigateByUrl('/login');
      return;
    }
    if (!(await this.deepLinks.navigatePending(this.router))) {
      await this.router.navigateByUrl('/main');
      return;
    }
    if (!this.destroyRef.destroyed && isStartScreenUrl(this.router, this.router.url)) {
      this.repeatedDecision = setTimeout(() => {
        this.repeatedDecision = null;
        void this.decide();
      }, SPLASH_DECISION_MS);
    }
  }
}
