import { ChangeDetectorRef, DestroyRef, Directive, OnInit, inject } from '@angular/core';
import { FormGroup } from '@angular/forms';
import { Router } from '@angular/router';

import { AuthFormDraftService } from '../../core/auth/auth-form-draft.service';
import { AuthService } from '../../core/auth/auth.service';
import { DeepLinkService } from '../../core/deep-link/deep-link.service';
import { showsError } from '../../shared/forms/form-messages';
import { keepFormDraft, openAfterSignIn } from './auth-flow';

/**
 * The shared part of the log-in and sign-up screens: the form keeps the draft that both share,
 * and a successful sign-in forgets it and opens the pending deep link or the proxy page.
 */
@Directive()
export abstract class AuthFormScreen implements OnInit {
  protected readonly auth = inject(AuthService);
  protected readonly changes = inject(ChangeDetectorRef);
  private readonly drafts = inject(AuthFormDraftService);
  private readonly deepLinks = inject(DeepLinkService);
  private readonly router = inject(Router);
  private readonly destroyRef = inject(DestroyRef);
  protected readonly showsError = showsError;

  abstract readonly form: FormGroup;
  waiting = false;

  ngOnInit(): void {
    keepFormDraft(this.form, this.drafts, this.destroyRef);
  }

  protected async openSignedIn(): Promise<void> {
    this.drafts.clear();
    await openAfterSignIn(this.deepLinks, this.router);
  }
}
