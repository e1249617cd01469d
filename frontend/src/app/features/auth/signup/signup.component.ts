import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  DestroyRef,
  OnInit,
  inject,
} from '@angular/core';
import { FormControl, FormGroup, ReactiveFormsModule, Validators } from '@angular/forms';
import { Router, RouterLink } from '@angular/router';

import { AuthFormDraftService } from '../../../core/auth/auth-form-draft.service';
import { AuthService } from '../../../core/auth/auth.service';
import { buildLinks } from '../../../core/config/environment';
import { RemoteConfigService } from '../../../core/config/remote-config.service';
import { DeepLinkService } from '../../../core/deep-link/deep-link.service';
import { EmailFieldComponent } from '../../../shared/components/email-field/email-field.component';
import { FormStatusComponent } from '../../../shared/components/form-status/form-status.component';
import { ButtonComponent } from '../../../shared/components/button/button.component';
import { CheckboxComponent } from '../../../shared/components/checkbox/checkbox.component';
import { PasswordInputComponent } from '../../../shared/components/password-input/password-input.component';
import { emailControl, readyToSend } from '../../../shared/forms/form-fields';
import {
  PASSWORD_VALIDATORS,
  passwordMessage,
  showsError,
} from '../../../shared/forms/form-messages';
import { VerificationComponent } from '../verification/verification.component';
import { keepFormDraft, openAfterSignIn } from '../auth-flow';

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
export class SignupComponent implements OnInit {
  private readonly auth = inject(AuthService);
  private readonly drafts = inject(AuthFormDraftService);
  private readonly deepLinks = inject(DeepLinkService);
  private readonly router = inject(Router);
  private readonly changes = inject(ChangeDetectorRef);
  private readonly destroyRef = inject(DestroyRef);
  protected readonly remoteConfig = inject(RemoteConfigService);

  readonly form = new FormGroup({
    email: emailControl(),
    password: new FormControl('', { nonNullable: true, validators: PASSWORD_VALIDATORS }),
    terms: new FormControl(false, { nonNullable: true, validators: Validators.requiredTrue }),
  });

  waiting = false;
  signUpError: string | null = null;
  showVerification = false;
  verificationWaiting = false;
  verificationError: string | null = null;
  verificationCodeResentText: string | null = null;

  protected readonly showsError = showsError;
  protected readonly passwordMessage = passwordMessage;

  ngOnInit(): void {
    keepFormDraft(this.form, this.drafts, this.destroyRef);
  }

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
      this.drafts.clear();
      await openAfterSignIn(this.deepLinks, this.router);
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
