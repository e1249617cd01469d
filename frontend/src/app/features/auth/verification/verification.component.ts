import { ChangeDetectionStrategy, Component } from '@angular/core';

@Component({
  selector: 'app-verification',
  template:
    '<section class="app-page-frame"><div class="app-surface-card"><h1>Verification</h1></div></section>',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VerificationComponent {}
