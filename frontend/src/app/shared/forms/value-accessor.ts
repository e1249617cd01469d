import { ChangeDetectorRef, Directive, Provider, Type, forwardRef, inject } from '@angular/core';
import { ControlValueAccessor, NG_VALUE_ACCESSOR } from '@angular/forms';

/**
 * The plumbing of a component that is a form control of its own: the form's change and touch
 * callbacks and the disabled state. A subclass keeps its value and writes it in `writeValue`.
 */
@Directive()
export abstract class ValueAccessorBase<T> implements ControlValueAccessor {
  protected readonly changes = inject(ChangeDetectorRef);

  disabled = false;

  protected onChange: (value: T) => void = () => {};
  protected onTouched: () => void = () => {};

  abstract writeValue(value: unknown): void;

  registerOnChange(fn: (value: T) => void): void {
    this.onChange = fn;
  }

  registerOnTouched(fn: () => void): void {
    this.onTouched = fn;
  }

  setDisabledState(disabled: boolean): void {
    this.disabled = disabled;
    this.changes.markForCheck();
  }
}

/** Registers a component as its own form control's value accessor. */
export function provideValueAccessor(component: () => Type<unknown>): Provider {
  return { provide: NG_VALUE_ACCESSOR, useExisting: forwardRef(component), multi: true };
}
