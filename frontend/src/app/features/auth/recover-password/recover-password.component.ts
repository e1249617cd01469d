import { ChangeDetectionStrategy, Component } from '@angular/core';

@Component({
  selector: 'app-recover',
  template:
    '<section class="app-page-frame"><div class="app-surface-card"><h1>Recover password</h1></div></section>',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class RecoverPasswordComponent {}
