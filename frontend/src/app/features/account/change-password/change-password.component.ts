import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { FormControl, ReactiveFormsModule } from '@angular/forms';
import { Router, RouterLink } from '@angular/router';

import { AuthService } from '../../../core/auth/auth.service';
import { FormStatusComponent } from '../../../shared/components/form-status/form-status.component';
import { ButtonComponent } from '../../../shared/components/button/button.component';
import { GoBackComponent } from '../../../shared/components/go-back/go-back.component';
import { NewPasswordFieldsComponent } from '../../../shared/components/new-password-fields/new-password-fields.component';
import { PasswordInputComponent } from '../../../shared/components/password-input/password-input.component';
import { newPasswordForm } from '../../../shared/forms/form-fields';
import { PASSWORD_VALIDATORS, passwordMessage } from '../../../shared/forms/form-messages';
import { MessageFormScreen } from '../../../shared/forms/message-form-screen';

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
export class ChangePasswordComponent extends MessageFormScreen {
  private readonly auth = inject(AuthService);
  private readonly router = inject(Router);
  protected readonly passwordMessage = passwordMessage;

  readonly form = newPasswordForm({
    oldPassword: new FormControl('', { nonNullable: true, validators: PASSWORD_VALIDATORS }),
  });

  async changePassword(): Promise<void> {
    const result = await this.sendForm(this.form, () => {
      const { oldPassword, newPassword } = this.form.getRawValue();
      return this.auth.changePassword(oldPassword, newPassword);
    });
    if (!result) {
      return;
    }
    if (result.success) {
      this.form.reset();
      if (await this.showSuccess('Password changed successfully!', 2000)) {
        await this.router.navigateByUrl('/main/account');
      }
    } else {
      this.error = result.message || 'Failed to change password';
    }
    this.changes.markForCheck();
  }
}
