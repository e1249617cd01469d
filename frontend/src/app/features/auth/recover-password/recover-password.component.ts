import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { FormControl, FormGroup, ReactiveFormsModule, Validators } from '@angular/forms';
import { Router } from '@angular/router';

import { AuthService } from '../../../core/auth/auth.service';
import { EmailFieldComponent } from '../../../shared/components/email-field/email-field.component';
import { FormStatusComponent } from '../../../shared/components/form-status/form-status.component';
import { ButtonComponent } from '../../../shared/components/button/button.component';
import { GoBackComponent } from '../../../shared/components/go-back/go-back.component';
import { NewPasswordFieldsComponent } from '../../../shared/components/new-password-fields/new-password-fields.component';
import { emailControl, newPasswordForm } from '../../../shared/forms/form-fields';
import { showsError } from '../../../shared/forms/form-messages';
import { MessageFormScreen } from '../../../shared/forms/message-form-screen';

/** Sends a recovery code to an address, then sets a new password with that code. */
@Component({
  selector: 'app-recover',
  imports: [
    NewPasswordFieldsComponent,
    ReactiveFormsModule,
    ButtonComponent,
    EmailFieldComponent,
    FormStatusComponent,
    GoBackComponent,
  ],
  templateUrl: './recover-password.component.html',
  styleUrls: ['../../../shared/forms/field.css', '../auth-screen.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class RecoverPasswordComponent extends MessageFormScreen {
  private readonly auth = inject(AuthService);
  private readonly router = inject(Router);
  protected readonly showsError = showsError;

  step: 1 | 2 = 1;
  readonly emailForm = new FormGroup({ email: emailControl() });
  readonly resetForm = newPasswordForm({
    code: new FormControl('', {
      nonNullable: true,
      validators: [Validators.required, Validators.minLength(4)],
    }),
  });

  async submitEmail(): Promise<void> {
    const result = await this.sendForm(this.emailForm, () =>
      this.auth.forgotPassword(this.emailForm.getRawValue().email),
    );
    if (!result) {
      return;
    }
    if (result.success) {
      if (await this.showSuccess(result.message || 'Recovery code sent to your email', 1000)) {
        this.step = 2;
        this.success = null;
      }
    } else {
      this.error = result.message || 'Email is not correct';
    }
    this.changes.markForCheck();
  }

  async submitReset(): Promise<void> {
    const form = this.resetForm;
    const result = await this.sendForm(form, () => {
      const { code, newPassword } = form.getRawValue();
      return this.auth.resetPassword(this.emailForm.getRawValue().email, code, newPassword);
    });
    if (!result) {
      const password = form.controls.newPassword;
      if (form.hasError('passwordMismatch')) {
        this.error = 'Passwords do not match';
      } else if (password.hasError('minlength')) {
        this.error = 'Min length must be 6';
      } else if (password.hasError('maxlength')) {
        this.error = 'Max length must be 20';
      } else {
        this.error = 'Please fill in all fields correctly';
      }
      return;
    }
    if (result.success) {
      form.reset();
      if (await this.showSuccess(result.message || 'Password reset successfully!', 1000)) {
        await this.router.navigateByUrl('/login');
      }
    } else {
      this.error = result.message || 'Failed to reset password';
    }
    this.changes.markForCheck();
  }
}
