import { ChangeDetectorRef, DestroyRef, Directive, inject } from '@angular/core';
import { AbstractControl } from '@angular/forms';

import { delayWhileAlive } from './delay';
import { readyToSend } from './form-fields';

/** A screen that sends one form at a time and answers with one message: an error or a success. */
@Directive()
export abstract class MessageFormScreen {
  protected readonly changes = inject(ChangeDetectorRef);
  protected readonly destroyRef = inject(DestroyRef);

  error: string | null = null;
  success: string | null = null;
  waiting = false;

  /**
   * Clears the last message and, when `form` is valid, sends it with `send` while `waiting` is
   * up; answers what `send` answered, or null for an invalid form.
   */
  protected async sendForm<R>(form: AbstractControl, send: () => Promise<R>): Promise<R | null> {
    this.error = null;
    this.success = null;
    if (!readyToSend(form)) {
      return null;
    }
    this.waiting = true;
    const result = await send();
    this.waiting = false;
    return result;
  }

  /** Shows `text`, then waits `ms`; answers false when the screen was closed meanwhile. */
  protected showSuccess(text: string, ms: number): Promise<boolean> {
    this.success = text;
    this.changes.markForCheck();
    return delayWhileAlive(ms, this.destroyRef);
  }
}
