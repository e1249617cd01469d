import { ChangeDetectionStrategy, Component, input } from '@angular/core';

import { ValueAccessorBase, provideValueAccessor } from '../../forms/value-accessor';
import { IconComponent } from '../icon/icon.component';

let nextInputId = 0;

/** A password field with a show/hide button; a form control of its own. */
@Component({
  selector: 'app-password-input',
  imports: [IconComponent],
  templateUrl: './password-input.component.html',
  styleUrls: ['../../forms/field.css', './password-input.component.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
  providers: [provideValueAccessor(() => PasswordInputComponent)],
})
export class PasswordInputComponent extends ValueAccessorBase<string> {
  readonly label = input('Password');
  readonly placeholder = input('Enter Password');
  readonly autocomplete = input('current-password');
  readonly inputId = input(`password-input-${nextInputId++}`);

  value = '';
  passwordVisible = false;

  writeValue(value: string | null | undefined): void {
    this.value = value ?? '';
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
