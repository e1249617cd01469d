import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  forwardRef,
  inject,
} from '@angular/core';
import { ControlValueAccessor, NG_VALUE_ACCESSOR } from '@angular/forms';

import { IconComponent } from '../icon/icon.component';

/** A checkbox with a projected label; a form control of its own. */
@Component({
  selector: 'app-checkbox',
  imports: [IconComponent],
  template: `<label class="checkbox" [class.checked]="checked" [class.disabled]="disabled">
    <input
      type="checkbox"
      class="native"
      [checked]="checked"
      [disabled]="disabled"
      (change)="toggle($event)"
      (blur)="onTouched()"
    />
    <span class="box" aria-hidden="true">
      @if (checked) {
        <app-icon name="checkbox-check" [size]="14" />
      }
    </span>
    <span class="text"><ng-content /></span>
  </label>`,
  styleUrl: './checkbox.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
  providers: [
    { provide: NG_VALUE_ACCESSOR, useExisting: forwardRef(() => CheckboxComponent), multi: true },
  ],
})
export class CheckboxComponent implements ControlValueAccessor {
  private readonly changes = inject(ChangeDetectorRef);

  checked = false;
  disabled = false;

  private onChange: (checked: boolean) => void = () => {};
  protected onTouched: () => void = () => {};

  writeValue(value: unknown): void {
    this.checked = !!value;
    this.changes.markForCheck();
  }

  registerOnChange(fn: (checked: boolean) => void): void {
    this.onChange = fn;
  }

  registerOnTouched(fn: () => void): void {
    this.onTouched = fn;
  }

  setDisabledState(disabled: boolean): void {
    this.disabled = disabled;
    this.changes.markForCheck();
  }

  protected toggle(event: Event): void {
    if (this.disabled) {
      return;
    }
    this.checked = (event.target as HTMLInputElement).checked;
    this.onChange(this.checked);
    this.onTouched();
  }
}
