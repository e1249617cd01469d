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
import { DeepLinkService } from '../../../core/deep-link/deep-link.service';
import { EmailFieldComponent } from '../../../shared/components/email-field/email-field.component';
import { FormStatusComponent } from '../../../shared/components/form-status/form-status.component';
import { ButtonComponent } from '../../../shared/components/button/button.component';
import { PasswordInputComponent } from '../../../shared/components/password-input/password-input.component';
import { emailControl, readyToSend } from '../../../shared/forms/form-fields';
import { showsError } from '../../../shared/forms/form-messages';
import { keepFormDraft, openAfterSignIn } from '../auth-flow';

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
export class LoginComponent implements OnInit {
  private readonly auth = inject(AuthService);
  private readonly drafts = inject(AuthFormDraftService);
  private readonly deepLinks = inject(DeepLinkService);
  private readonly router = inject(Router);
  private readonly changes = inject(ChangeDetectorRef);
  private readonly destroyRef = inject(DestroyRef);
  protected readonly showsError = showsError;

  readonly form = new FormGroup({
    email: emailControl(),
    password: new FormControl('', { nonNullable: true, validators: Validators.required }),
  });

  waiting = false;
  loginError: string | null = null;

  ngOnInit(): void {
    keepFormDraft(this.form, this.drafts, this.destroyRef);
  }

  async submit(): Promise<void> {
    if (!readyToSend(this.form, this.waiting)) {
      return;
    }
    this.loginError = null;
    this.waiting = true;
    const { email, password } = this.form.getRawValue();
    const result = await this.auth.login(email, password);
    if (result.success) {
      this.drafts.clear();
      await openAfterSignIn(this.deepLinks, this.router);
      return;
    }
    this.waiting = false;
    this.loginError = result.msg || 'Login failed. Please check your email and password.';
    this.form.markAllAsTouched();
    this.changes.markForCheck();
  }
}
