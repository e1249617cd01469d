import { AbstractControl, ValidationErrors, ValidatorFn, Validators } from '@angular/forms';

/** The rules of every new or current password field. */
export const PASSWORD_VALIDATORS: ValidatorFn[] = [
  Validators.required,
  Validators.minLength(6),
  Validators.maxLength(20),
];

/** The first broken rule of a password field, in the words the screens show. */
export function passwordMessage(control: AbstractControl): string | null {
  if (control.hasError('required')) {
    return 'Password is required';
  }
  if (control.hasError('minlength')) {
    return 'Min length must be 6';
  }
  if (control.hasError('maxlength')) {
    return 'Max length must be 20';
  }
  return null;
}

/** Form-wide rule: `newPassword` and `confirmPassword` hold the same text. */
export const passwordMatchValidator: ValidatorFn = (
  group: AbstractControl,
): ValidationErrors | null => {
  const password = group.get('newPassword')?.value;
  const confirm = group.get('confirmPassword')?.value;
  return password === confirm ? null : { passwordMismatch: true };
};

/** The message of a confirmation field: empty, else not matching. */
export function confirmMessage(group: AbstractControl): string | null {
  const confirm = group.get('confirmPassword');
  if (confirm?.hasError('required')) {
    return 'Confirm your password';
  }
  return group.hasError('passwordMismatch') ? 'Passwords do not match' : null;
}

/** A field's message is shown once it has been touched and while it is invalid. */
export function showsError(control: AbstractControl | null): boolean {
  return !!control && control.touched && control.invalid;
}
