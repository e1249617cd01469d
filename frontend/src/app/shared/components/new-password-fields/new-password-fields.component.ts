import { ChangeDetectionStrategy, Component, input } from '@angular/core';
import { FormGroup, ReactiveFormsModule } from '@angular/forms';

import { confirmMessage, passwordMessage } from '../../forms/form-messages';
import { PasswordInputComponent } from '../password-input/password-input.component';

/** "New Password" and "Confirm New Password", bound to a group's `newPassword` and `confirmPassword`. */
@Component({
  selector: 'app-new-password-fields',
  imports: [ReactiveFormsModule, PasswordInputComponent],
  template: `<ng-container [formGroup]="group()">
    <app-password-input
      formControlName="newPassword"
      label="New Password"
      autocomplete="new-password"
    >
      @if (
        group().controls['newPassword'].touched && passwordMessage(group().controls['newPassword'])
      ) {
        <span password-message class="field-error">{{
          passwordMessage(group().controls['newPassword'])
        }}</span>
      }
    </app-password-input>
    <app-password-input
      formControlName="confirmPassword"
      label="Confirm New Password"
      autocomplete="new-password"
    >
      @if (group().controls['confirmPassword'].touched && confirmMessage(group())) {
        <span password-message class="field-error">{{ confirmMessage(group()) }}</span>
      }
    </app-password-input>
  </ng-container>`,
  styles: `
    :host {
      display: contents;
    }
    .field-error {
      color: var(--cta-error, #f44);
      font-size: 13px;
    }
  `,
  changeDetection: ChangeDetectionStrategy.Default,
})
export class NewPasswordFieldsComponent {
  readonly group = input.required<FormGroup>();
  protected readonly passwordMessage = passwordMessage;
  protected readonly confirmMessage = confirmMessage;
}
