import { ChangeDetectionStrategy, Component } from '@angular/core';

@Component({
  selector: 'app-welcome',
  template: '<section class="app-page-frame"><div class="app-surface-card"><h1>Welcome</h1></div></section>',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class WelcomeComponent {}
