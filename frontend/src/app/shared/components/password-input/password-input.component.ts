import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  forwardRef,
  inject,
  input,
} from '@angular/core';
import { ControlValueAccessor, NG_VALUE_ACCESSOR } from '@angular/forms';

import { IconComponent } from '../icon/icon.component';

let nextInputId = 0;

/** A password field with a show/hide button; a form control of its own. */
@Component({
  selector: 'app-password-input',
  imports: [IconComponent],
  templateUrl: './password-input.component.html',
  styleUrls: ['../../forms/field.css', './password-input.component.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
  providers: [
    {
      provide: NG_VALUE_ACCESSOR,
      useExisting: forwardRef(() => PasswordInputComponent),
      multi: true,
    },
  ],
})
export class PasswordInputComponent implements ControlValueAccessor {
  private readonly changes = inject(ChangeDetectorRef);

  readonly label = input('Password');
  readonly placeholder = input('Enter Password');
  readonly autocomplete = input('current-password');
  readonly inputId = input(`password-input-${nextInputId++}`);

  value = '';
  passwordVisible = false;
  disabled = false;

  private onChange: (value: string) => void = () => {};
  private onTouched: () => void = () => {};

  writeValue(value: string | null | undefined): void {
    this.value = value ?? '';
    this.changes.markForCheck();
  }

  registerOnChange(fn: (value: string) => void): void {
    this.onChange = fn;
  }

  registerOnTouched(fn: () => void): void {
    this.onTouched = fn;
  }

  setDisabledState(disabled: boolean): void {
    this.disabled = disabled;
    this.changes.markForCheck();
  }

  protected onInput(event: Event): void {
    this.value = (event.target as HTMLInputElement).value;
    this.onChange(this.value);
  }

  protected onBlur(): void {
    this.onTouched();
  }

  protected toggleVisibility(): void {
    this.passwordVisible = !this.passwordVisible;
  }
}
