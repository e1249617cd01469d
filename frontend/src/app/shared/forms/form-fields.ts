import { AbstractControl, FormControl, FormGroup, Validators } from '@angular/forms';

import { PASSWORD_VALIDATORS, passwordMatchValidator } from './form-messages';

/** A required e-mail address field. */
export function emailControl(): FormControl<string> {
  return new FormControl('', {
    nonNullable: true,
    validators: [Validators.required, Validators.email],
  });
}

/** A form of `fields` followed by a new password and its confirmation, which must match. */
export function newPasswordForm<T extends Record<string, AbstractControl>>(fields: T) {
  return new FormGroup(
    {
      ...fields,
      newPassword: new FormControl('', { nonNullable: true, validators: PASSWORD_VALIDATORS }),
      confirmPassword: new FormControl('', { nonNullable: true, validators: Validators.required }),
    },
    { validators: passwordMatchValidator },
  );
}

/**
 * Whether a form may be sent now: not while an earlier send still waits, and not while a field
 * is invalid, in which case every field is marked touched so that it shows its message.
 */
export function readyToSend(form: AbstractControl, waiting = false): boolean {
  if (waiting) {
    return false;
  }
  if (form.invalid) {
    form.markAllAsTouched();
    return false;
  }
  return true;
}
