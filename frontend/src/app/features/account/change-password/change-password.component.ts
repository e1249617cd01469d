import { ChangeDetectionStrategy, Component } from '@angular/core';

@Component({
  selector: 'app-change-password',
  template:
    '<section class="app-page-frame"><div class="app-surface-card"><h1>Change password</h1></div></section>',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ChangePasswordComponent {}
