import { ChangeDetectionStrategy, Component } from '@angular/core';

@Component({
  selector: 'app-account-details',
  template:
    '<section class="app-page-frame"><div class="app-surface-card"><h1>Account</h1></div></section>',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class AccountDetailsComponent {}
