import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { FormControl, FormGroup, ReactiveFormsModule, Validators } from '@angular/forms';
import { RouterLink } from '@angular/router';

import { buildLinks } from '../../../core/config/environment';
import { RemoteConfigService } from '../../../core/config/remote-config.service';
import { EmailFieldComponent } from '../../../shared/components/email-field/email-field.component';
import { FormStatusComponent } from '../../../shared/components/form-status/form-status.component';
import { ButtonComponent } from '../../../shared/components/button/button.component';
import { CheckboxComponent } from '../../../shared/components/checkbox/checkbox.component';
import { PasswordInputComponent } from '../../../shared/components/password-input/password-input.component';
import { emailControl, readyToSend } from '../../../shared/forms/form-fields';
import { PASSWORD_VALIDATORS, passwordMessage } from '../../../shared/forms/form-messages';
import { AuthFormScreen } from '../auth-form-screen';
import { VerificationComponent } from '../verification/verification.component';

/** Creates an account, then asks for the code that was e-mailed to it. */
@Component({
  selector: 'app-signup',
  imports: [
    ReactiveFormsModule,
    RouterLink,
    ButtonComponent,
    CheckboxComponent,
    EmailFieldComponent,
    FormStatusComponent,
    PasswordInputComponent,
    VerificationComponent,
  ],
  templateUrl: './signup.component.html',
  styleUrls: ['../../../shared/forms/field.css', '../auth-screen.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class SignupComponent extends AuthFormScreen {
  protected readonly remoteConfig = inject(RemoteConfigService);

  readonly form = new FormGroup({
    email: emailControl(),
    password: new FormControl('', { nonNullable: true, validators: PASSWORD_VALIDATORS }),
    terms: new FormControl(false, { nonNullable: true, validators: Validators.requiredTrue }),
  });

  signUpError: string | null = null;
  showVerification = false;
  verificationWaiting = false;
  verificationError: string | null = null;
  verificationCodeResentText: string | null = null;

  protected readonly passwordMessage = passwordMessage;

  async submit(): Promise<void> {
    if (!readyToSend(this.form, this.waiting)) {
      return;
    }
    this.signUpError = null;
    this.waiting = true;
    const { email, password } = this.form.getRawValue();
    const result = await this.auth.signup(email, password);
    this.waiting = false;
    if (result.success) {
      this.showVerification = true;
    } else {
      this.signUpError = result.message || 'Signup failed. Please try again.';
    }
    this.changes.markForCheck();
  }

  async onVerified(code: string): Promise<void> {
    if (this.verificationWaiting) {
      return;
    }
    this.verificationError = null;
    this.verificationWaiting = true;
    this.changes.markForCheck();
    const result = await this.auth.verifyEmail(this.form.getRawValue().email, code);
    if (result.success) {
      await this.openSignedIn();
      return;
    }
    this.verificationWaiting = false;
    this.verificationError = result.msg || 'Verification failed. Please try again.';
    this.changes.markForCheck();
  }

  async onResend(): Promise<void> {
    await this.auth.resendVerificationCode(this.form.getRawValue().email);
    this.verificationCodeResentText =
      'Verification code resent. Please check your email or spam folder, or contact support at ' +
      buildLinks.supportEmail;
    this.changes.markForCheck();
  }
}
