import { ChangeDetectionStrategy, Component, input } from '@angular/core';

/** A form's status line, announced politely: the error when there is one, else the success. */
@Component({
  selector: 'app-form-status',
  template: `<p
    class="status-line"
    role="status"
    aria-live="polite"
    [class.status-error]="!!error()"
    [class.status-success]="!error() && !!success()"
  >
    {{ error() || success() || '' }}
  </p>`,
  styleUrls: ['../../forms/field.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FormStatusComponent {
  readonly error = input<string | null>(null);
  readonly success = input<string | null>(null);
}
