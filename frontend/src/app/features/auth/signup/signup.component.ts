import { ChangeDetectionStrategy, Component } from '@angular/core';

@Component({
  selector: 'app-signup',
  template:
    '<section class="app-page-frame"><div class="app-surface-card"><h1>Sign up</h1></div></section>',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class SignupComponent {}
