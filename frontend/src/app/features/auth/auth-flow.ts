import { DestroyRef } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { FormGroup } from '@angular/forms';
import { Router } from '@angular/router';

import { AuthFormDraft, AuthFormDraftService } from '../../core/auth/auth-form-draft.service';
import { DeepLinkService } from '../../core/deep-link/deep-link.service';

const MISSING: AuthFormDraft = { email: '', password: '', terms: false };

/**
 * Fills the form's draft fields from the shared draft without raising change events, then
 * writes every change back until the screen is destroyed.
 */
export function keepFormDraft(
  form: FormGroup,
  drafts: AuthFormDraftService,
  destroyRef: DestroyRef,
): void {
  const draft = drafts.getDraft();
  const keys = (Object.keys(MISSING) as (keyof AuthFormDraft)[]).filter((key) =>
    form.contains(key),
  );
  form.patchValue(Object.fromEntries(keys.map((key) => [key, draft[key]])), { emitEvent: false });
  form.valueChanges.pipe(takeUntilDestroyed(destroyRef)).subscribe(() => {
    const value = form.getRawValue() as Partial<AuthFormDraft>;
    drafts.updateDraft(Object.fromEntries(keys.map((key) => [key, value[key] ?? MISSING[key]])));
  });
}

/** After a successful sign-in: the pending deep link when one waits, else the proxy page. */
export async function openAfterSignIn(deepLinks: DeepLinkService, router: Router): Promise<void> {
  if (!(await deepLinks.navigatePending(router))) {
    await router.navigateByUrl('/main');
  }
}
