import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  DestroyRef,
  inject,
} from '@angular/core';
import { FormControl, FormGroup, ReactiveFormsModule, Validators } from '@angular/forms';
import { Router, RouterLink } from '@angular/router';

import { AuthService } from '../../../core/auth/auth.service';
import { FormStatusComponent } from '../../../shared/components/form-status/form-status.component';
import { ButtonComponent } from '../../../shared/components/button/button.component';
import { GoBackComponent } from '../../../shared/components/go-back/go-back.component';
import { NewPasswordFieldsComponent } from '../../../shared/components/new-password-fields/new-password-fields.component';
import { PasswordInputComponent } from '../../../shared/components/password-input/password-input.component';
import { delayWhileAlive } from '../../../shared/forms/delay';
import {
  PASSWORD_VALIDATORS,
  passwordMatchValidator,
  passwordMessage,
} from '../../../shared/forms/form-messages';

/** Changes the signed-in user's password. */
@Component({
  selector: 'app-change-password',
  imports: [
    NewPasswordFieldsComponent,
    ReactiveFormsModule,
    RouterLink,
    ButtonComponent,
    FormStatusComponent,
    GoBackComponent,
    PasswordInputComponent,
  ],
  templateUrl: './change-password.component.html',
  styleUrls: [
    '../../../shared/forms/field.css',
    '../../auth/auth-screen.css',
    './change-password.component.css',
  ],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ChangePasswordComponent {
  private readonly auth = inject(AuthService);
  private readonly router = inject(Router);
  private readonly changes = inject(ChangeDetectorRef);
  private readonly destroyRef = inject(DestroyRef);
  protected readonly passwordMessage = passwordMessage;

  readonly form = new FormGroup(
    {
      oldPassword: new FormControl('', { nonNullable: true, validators: PASSWORD_VALIDATORS }),
      newPassword: new FormControl('', { nonNullable: true, validators: PASSWORD_VALIDATORS }),
      confirmPassword: new FormControl('', { nonNullable: true, validators: Validators.required }),
    },
    { validators: passwordMatchValidator },
  );
  error: string | null = null;
  success: string | null = null;
  waiting = false;

  async changePassword(): Promise<void> {
    this.error = null;
    this.success = null;
    if (this.form.invalid) {
      this.form.markAllAsTouched();
      return;
    }
    this.waiting = true;
    const { oldPassword, newPassword } = this.form.getRawValue();
    const result = await this.auth.changePassword(oldPassword, newPassword);
    this.waiting = false;
    if (result.success) {
      this.success = 'Password changed successfully!';
      this.form.reset();
      this.changes.markForCheck();
      if (await delayWhileAlive(2000, this.destroyRef)) {
        await this.router.navigateByUrl('/main/account');
      }
    } else {
      this.error = result.message || 'Failed to change password';
    }
    this.changes.markForCheck();
  }
}
