import { ChangeDetectionStrategy, Component } from '@angular/core';

@Component({
  selector: 'app-login',
  template:
    '<section class="app-page-frame"><div class="app-surface-card"><h1>Log in</h1></div></section>',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class LoginComponent {}
