import {
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  ElementRef,
  HostBinding,
  inject,
  input,
} from '@angular/core';
import { Router } from '@angular/router';

export type ButtonVariant =
  'primary' | 'secondary' | 'tertiary' | 'outline' | 'danger' | 'danger-secondary';
export type ButtonSize = 'small' | 'default' | 'large';

/**
 * The page's button. It navigates inside the application (`routerLink`) or
 * leaves the page (`href`); otherwise it behaves as a plain button, and a
 * disabled one swallows the click before any handler of the parent runs.
 */
@Component({
  selector: 'app-button',
  templateUrl: './button.component.html',
  styleUrl: './button.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ButtonComponent {
  private readonly router = inject(Router);

  readonly variant = input<ButtonVariant | string>('primary');
  readonly size = input<ButtonSize | string>('default');
  readonly type = input<'button' | 'submit' | 'reset' | string>('button');
  readonly disabled = input(false);
  readonly fullWidth = input(true);
  readonly routerLink = input<string | readonly unknown[] | null>(null);
  readonly href = input<string | null>(null);
  readonly ariaLabel = input<string | null>(null);

  @HostBinding('attr.aria-disabled') protected get hostAriaDisabled(): 'true' | null {
    return this.disabled() ? 'true' : null;
  }

  @HostBinding('class.disabled') protected get hostDisabled(): boolean {
    return this.disabled();
  }

  @HostBinding('class.fit-content') protected get hostFitContent(): boolean {
    return !this.fullWidth();
  }

  constructor() {
    // A capturing listener on the host runs before any handler the parent bound
    // to it, so a disabled button can stop them all.
    const host = inject<ElementRef<HTMLElement>>(ElementRef).nativeElement;
    const blockWhileDisabled = (event: Event) => {
      if (this.disabled()) {
        event.preventDefault();
        event.stopImmediatePropagation();
      }
    };
    host.addEventListener('click', blockWhileDisabled, true);
    inject(DestroyRef).onDestroy(() => host.removeEventListener('click', blockWhileDisabled, true));
  }

  protected handleClick(event: Event): void {
    if (this.disabled()) {
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    const link = this.routerLink();
    if (link !== null) {
      event.preventDefault();
      void this.router.navigate(typeof link === 'string' ? [link] : [...link]);
      return;
    }
    const href = this.href();
    if (href !== null) {
      event.preventDefault();
      window.location.href = href;
    }
  }

  protected buttonClasses(): string {
    const classes = ['app-button', this.variant(), this.size()];
    if (this.fullWidth()) {
      classes.push('full-width');
    }
    return classes.join(' ');
  }
}
