import { ChangeDetectionStrategy, Component } from '@angular/core';
import { FormControl, FormGroup, ReactiveFormsModule, Validators } from '@angular/forms';
import { RouterLink } from '@angular/router';

import { EmailFieldComponent } from '../../../shared/components/email-field/email-field.component';
import { FormStatusComponent } from '../../../shared/components/form-status/form-status.component';
import { ButtonComponent } from '../../../shared/components/button/button.component';
import { PasswordInputComponent } from '../../../shared/components/password-input/password-input.component';
import { emailControl, readyToSend } from '../../../shared/forms/form-fields';
import { AuthFormScreen } from '../auth-form-screen';

/** Signs an existing user in. */
@Component({
  selector: 'app-login',
  imports: [
    ReactiveFormsModule,
    RouterLink,
    ButtonComponent,
    EmailFieldComponent,
    FormStatusComponent,
    PasswordInputComponent,
  ],
  templateUrl: './login.component.html',
  styleUrls: ['../../../shared/forms/field.css', '../auth-screen.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class LoginComponent extends AuthFormScreen {
  readonly form = new FormGroup({
    email: emailControl(),
    password: new FormControl('', { nonNullable: true, validators: Validators.required }),
  });

  loginError: string | null = null;

  async submit(): Promise<void> {
    if (!readyToSend(this.form, this.waiting)) {
      return;
    }
    this.loginError = null;
    this.waiting = true;
    const { email, password } = this.form.getRawValue();
    const result = await this.auth.login(email, password);
    if (result.success) {
      await this.openSignedIn();
      return;
    }
    this.waiting = false;
    this.loginError = result.msg || 'Login failed. Please check your email and password.';
    this.form.markAllAsTouched();
    this.changes.markForCheck();
  }
}
