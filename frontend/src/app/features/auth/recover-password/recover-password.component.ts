import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  DestroyRef,
  inject,
} from '@angular/core';
import { FormControl, FormGroup, ReactiveFormsModule, Validators } from '@angular/forms';
import { Router } from '@angular/router';

import { AuthService } from '../../../core/auth/auth.service';
import { EmailFieldComponent } from '../../../shared/components/email-field/email-field.component';
import { FormStatusComponent } from '../../../shared/components/form-status/form-status.component';
import { ButtonComponent } from '../../../shared/components/button/button.component';
import { GoBackComponent } from '../../../shared/components/go-back/go-back.component';
import { NewPasswordFieldsComponent } from '../../../shared/components/new-password-fields/new-password-fields.component';
import {
  PASSWORD_VALIDATORS,
  passwordMatchValidator,
  showsError,
} from '../../../shared/forms/form-messages';
import { delayWhileAlive } from '../../../shared/forms/delay';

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
export class RecoverPasswordComponent {
  private readonly auth = inject(AuthService);
  private readonly router = inject(Router);
  private readonly changes = inject(ChangeDetectorRef);
  private readonly destroyRef = inject(DestroyRef);
  protected readonly showsError = showsError;

  step: 1 | 2 = 1;
  readonly emailForm = new FormGroup({
    email: new FormControl('', {
      nonNullable: true,
      validators: [Validators.required, Validators.email],
    }),
  });
  readonly resetForm = new FormGroup(
    {
      code: new FormControl('', {
        nonNullable: true,
        validators: [Validators.required, Validators.minLength(4)],
      }),
      newPassword: new FormControl('', { nonNullable: true, validators: PASSWORD_VALIDATORS }),
      confirmPassword: new FormControl('', { nonNullable: true, validators: Validators.required }),
    },
    { validators: passwordMatchValidator },
  );
  error: string | null = null;
  success: string | null = null;
  waiting = false;

  async submitEmail(): Promise<void> {
    this.error = null;
    this.success = null;
    if (this.emailForm.invalid) {
      this.emailForm.markAllAsTouched();
      return;
    }
    this.waiting = true;
    const result = await this.auth.forgotPassword(this.emailForm.getRawValue().email);
    this.waiting = false;
    if (result.success) {
      this.success = result.message || 'Recovery code sent to your email';
      this.changes.markForCheck();
      if (await delayWhileAlive(1000, this.destroyRef)) {
        this.step = 2;
        this.success = null;
      }
    } else {
      this.error = result.message || 'Email is not correct';
    }
    this.changes.markForCheck();
  }

  async submitReset(): Promise<void> {
    this.error = null;
    this.success = null;
    const form = this.resetForm;
    if (form.invalid) {
      form.markAllAsTouched();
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
    this.waiting = true;
    const { code, newPassword } = form.getRawValue();
    const result = await this.auth.resetPassword(
      this.emailForm.getRawValue().email,
      code,
      newPassword,
    );
    this.waiting = false;
    if (result.success) {
      this.success = result.message || 'Password reset successfully!';
      form.reset();
      this.changes.markForCheck();
      if (await delayWhileAlive(1000, this.destroyRef)) {
        await this.router.navigateByUrl('/login');
      }
    } else {
      this.error = result.message || 'Failed to reset password';
    }
    this.changes.markForCheck();
  }
}
