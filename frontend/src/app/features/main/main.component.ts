import { ChangeDetectionStrategy, Component } from '@angular/core';

@Component({
  selector: 'app-main',
  template:
    '<section class="app-page-frame"><div class="app-surface-card"><h1>Proxy checker</h1></div></section>',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MainComponent {}
