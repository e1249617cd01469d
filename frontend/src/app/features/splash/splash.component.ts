import { ChangeDetectionStrategy, Component } from '@angular/core';

@Component({
  selector: 'app-splash',
  template: '<section class="app-page-frame"><div class="app-surface-card"><h1>Orvalis</h1></div></section>',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class SplashComponent {}
