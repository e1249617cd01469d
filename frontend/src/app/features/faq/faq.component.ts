import { ChangeDetectionStrategy, Component } from '@angular/core';

@Component({
  selector: 'app-faq',
  template:
    '<section class="app-page-frame"><div class="app-surface-card"><h1>FAQ</h1></div></section>',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FaqComponent {}
