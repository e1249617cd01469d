import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';

import { IconComponent } from '../../shared/components/icon/icon.component';

/** One question of the accordion; it only asks the page to toggle it. */
@Component({
  selector: 'app-faq-item',
  imports: [IconComponent],
  templateUrl: './faq-item.component.html',
  styleUrl: './faq-item.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FaqItemComponent {
  readonly idPrefix = input('faq');
  readonly index = input(0);
  readonly question = input('');
  readonly answer = input('');
  readonly isOpen = input(false);
  readonly toggleRequested = output<void>();

  toggle(): void {
    this.toggleRequested.emit();
  }

  protected toggleWithSpace(event: Event): void {
    event.preventDefault();
    this.toggle();
  }

  protected id(middle: string): string {
    return `${this.idPrefix()}${middle}${this.index()}`;
  }
}
