import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';

import { ButtonComponent } from './button.component';

@Component({
  imports: [ButtonComponent],
  template: `<app-button
    [variant]="variant()"
    [size]="size()"
    [disabled]="disabled()"
    [fullWidth]="fullWidth()"
    [routerLink]="link()"
    [type]="type()"
    ariaLabel="Start"
    (click)="clicks = clicks + 1"
    >Go</app-button
  >`,
})
class HostComponent {
  readonly variant = signal('primary');
  readonly size = signal('default');
  readonly disabled = signal(false);
  readonly fullWidth = signal(true);
  readonly link = signal<string | null>(null);
  readonly type = signal('button');
  clicks = 0;
}

function render() {
  TestBed.configureTestingModule({ providers: [provideRouter([])] });
  const fixture = TestBed.createComponent(HostComponent);
  fixture.detectChanges();
  const host = fixture.nativeElement.querySelector('app-button') as HTMLElement;
  const button = host.querySelector('button') as HTMLButtonElement;
  return { fixture, host, button, state: fixture.componentInstance };
}

describe('ButtonComponent', () => {
  it('projects its label and reflects variant, size and width on the inner button', () => {
    const { fixture, host, button, state } = render();
    expect(button.textContent?.trim()).toBe('Go');
    expect([...button.classList].sort()).toEqual([
      'app-button',
      'default',
      'full-width',
      'primary',
    ]);
    expect(button.type).toBe('button');
    expect(button.getAttribute('aria-label')).toBe('Start');
    expect(host.hasAttribute('aria-disabled')).toBe(false);

    state.variant.set('danger-secondary');
    state.size.set('large');
    state.fullWidth.set(false);
    state.type.set('submit');
    fixture.detectChanges();
    expect([...button.classList].sort()).toEqual(['app-button', 'danger-secondary', 'large']);
    expect(host.classList.contains('fit-content')).toBe(true);
    expect(button.type).toBe('submit');
  });

  it('a disabled button runs no handler of its parent', () => {
    const { fixture, host, button, state } = render();
    state.disabled.set(true);
    fixture.detectChanges();
    expect(host.getAttribute('aria-disabled')).toBe('true');
    expect(host.classList.contains('disabled')).toBe(true);
    button.disabled = false; // even a click that reaches the element
    button.click();
    host.click();
    expect(state.clicks).toBe(0);
  });

  it('navigates inside the application and still runs the parent handler', () => {
    const { fixture, button, state } = render();
    const navigate = vi.spyOn(TestBed.inject(Router), 'navigate').mockResolvedValue(true);
    state.link.set('/main/faq');
    fixture.detectChanges();
    button.click();
    expect(navigate).toHaveBeenCalledWith(['/main/faq']);
    expect(state.clicks).toBe(1);
  });

  it('a plain button just runs the parent handler', () => {
    const { button, state } = render();
    const navigate = vi.spyOn(TestBed.inject(Router), 'navigate');
    button.click();
    expect(state.clicks).toBe(1);
    expect(navigate).not.toHaveBeenCalled();
  });
});
