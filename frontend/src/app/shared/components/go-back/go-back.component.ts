import { ChangeDetectionStrategy, Component, inject, input } from '@angular/core';
import { Router } from '@angular/router';

import { NavigationHistoryService } from '../../../core/navigation/navigation-history.service';

/** "← Go Back": walks back through the in-app history, or straight to `fallbackUrl` when `direct`. */
@Component({
  selector: 'app-go-back',
  template: `<button type="button" class="go-back-btn" (click)="goBack()">
    <span class="arrow" aria-hidden="true">←</span>{{ label() }}
  </button>`,
  styleUrl: './go-back.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class GoBackComponent {
  private readonly router = inject(Router);
  private readonly history = inject(NavigationHistoryService);

  readonly label = input('Go Back');
  readonly fallbackUrl = input('/main');
  readonly direct = input(false);

  protected goBack(): Promise<unknown> {
    if (this.direct()) {
      return this.router.navigateByUrl(this.fallbackUrl());
    }
    return this.history.goBack(this.fallbackUrl());
  }
}
