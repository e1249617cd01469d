import { TestBed } from '@angular/core/testing';

import { ModalService } from '../../services/modal.service';
import { ModalContainerComponent } from './modal-container.component';

function render() {
  const fixture = TestBed.createComponent(ModalContainerComponent);
  fixture.detectChanges();
  const modal = TestBed.inject(ModalService);
  const el = fixture.nativeElement as HTMLElement;
  const open = (title: string, message: string) => {
    const choice = modal.confirm(title, message);
    fixture.detectChanges();
    return choice;
  };
  const buttons = () => Array.from(el.querySelectorAll('button')) as HTMLButtonElement[];
  return { fixture, modal, el, open, buttons };
}

describe('ModalService with its container', () => {
  it('publishes the closed state first, then the open confirmation', () => {
    const modal = TestBed.inject(ModalService);
    const states: unknown[] = [];
    modal.modal$.subscribe((s) => states.push(s));
    void modal.confirm('Delete account', 'Sure?');
    expect(states).toEqual([
      { isOpen: false },
      { isOpen: true, component: 'confirm', data: { title: 'Delete account', message: 'Sure?' } },
    ]);
  });

  it('shows title, message and Cancel then Delete; Delete completes with true', async () => {
    const { el, open, buttons, modal } = render();
    const choice = open('Delete account', 'This cannot be undone.');
    expect(el.querySelector('.modal-title')?.textContent).toBe('Delete account');
    expect(el.querySelector('.modal-message')?.textContent).toBe('This cannot be undone.');
    expect(buttons().map((b) => [b.textContent, b.type])).toEqual([
      ['Cancel', 'button'],
      ['Delete', 'button'],
    ]);
    buttons()[1].click();
    expect(await choice).toBe(true);
    expect(modal.getCurrentState()).toEqual({ isOpen: false });
  });

  it.each([
    ['Cancel', (el: HTMLElement) => (el.querySelectorAll('button')[0] as HTMLElement).click()],
    [
      'the overlay',
      (el: HTMLElement) => (el.querySelector('.modal-overlay') as HTMLElement).click(),
    ],
  ])('%s completes with false', async (_, act) => {
    const { el, open, fixture } = render();
    const choice = open('t', 'm');
    act(el);
    expect(await choice).toBe(false);
    fixture.detectChanges();
    expect(el.querySelector('.modal-overlay')).toBeNull();
  });

  it('closeModal while open completes with false; a click in the box keeps it open', async () => {
    const { el, open, modal, fixture } = render();
    const choice = open('', '');
    expect(el.querySelector('.modal-title')?.textContent).toBe('Confirm');
    expect(el.querySelector('.modal-message')).toBeNull();
    (el.querySelector('.modal-box') as HTMLElement).click();
    fixture.detectChanges();
    expect(modal.getCurrentState().isOpen).toBe(true);
    modal.closeModal();
    expect(await choice).toBe(false);
  });

  it('unsubscribes when destroyed', () => {
    const { fixture, modal } = render();
    fixture.destroy();
    expect(() => modal.openModal('confirm', { title: 'x', message: '' })).not.toThrow();
  });
});
