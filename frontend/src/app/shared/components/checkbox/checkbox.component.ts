import { ChangeDetectionStrategy, Component } from '@angular/core';

import { ValueAccessorBase, provideValueAccessor } from '../../forms/value-accessor';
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
  providers: [provideValueAccessor(() => CheckboxComponent)],
})
export class CheckboxComponent extends ValueAccessorBase<boolean> {
  checked = false;

  writeValue(value: unknown): void {
    this.checked = !!value;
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
