import { ChangeDetectionStrategy, Component, input } from '@angular/core';
import { FormControl, ReactiveFormsModule } from '@angular/forms';

import { buildLinks } from '../../../core/config/environment';
import { IconComponent } from '../icon/icon.component';

/** The e-mail field of the account screens: label, message once touched and invalid, input. */
@Component({
  selector: 'app-email-field',
  imports: [ReactiveFormsModule, IconComponent],
  template: `<div class="field-head">
      <label class="field-label" [attr.for]="inputId()">Email</label>
      @if (control().touched && control().invalid) {
        <span class="field-error">Enter a valid email</span>
      }
    </div>
    <div class="field-box">
      <app-icon name="mail" [size]="24" />
      <input
        class="field-input"
        type="email"
        autocomplete="email"
        [id]="inputId()"
        [formControl]="control()"
        [placeholder]="sampleEmail"
      />
    </div>`,
  styleUrls: ['../../forms/field.css'],
  host: { class: 'field' },
  changeDetection: ChangeDetectionStrategy.Default,
})
export class EmailFieldComponent {
  readonly control = input.required<FormControl<string>>();
  readonly inputId = input.required<string>();
  protected readonly sampleEmail = buildLinks.sampleEmail;
}
