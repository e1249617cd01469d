import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  OnDestroy,
  OnInit,
  inject,
  input,
  output,
} from '@angular/core';
import { FormsModule } from '@angular/forms';

import { FormStatusComponent } from '../../../shared/components/form-status/form-status.component';
import { ButtonComponent } from '../../../shared/components/button/button.component';

export const RESEND_DELAY_SECONDS = 180;

const twoDigits = (n: number) => String(n).padStart(2, '0');

/** The e-mail code panel: the code field, a resend button with its countdown, and "Verify Code". */
@Component({
  selector: 'app-verification',
  imports: [FormsModule, ButtonComponent, FormStatusComponent],
  templateUrl: './verification.component.html',
  styleUrls: [
    '../../../shared/forms/field.css',
    '../auth-screen.css',
    './verification.component.css',
  ],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VerificationComponent implements OnInit, OnDestroy {
  private readonly changes = inject(ChangeDetectorRef);

  readonly error = input<string | null>(null);
  readonly waiting = input(false);
  readonly submitCode = output<string>();
  readonly resendCode = output<void>();

  codeValue = '';
  timerSeconds = RESEND_DELAY_SECONDS;
  private timer: ReturnType<typeof setInterval> | null = null;

  protected get canResend(): boolean {
    return this.timerSeconds <= 0;
  }

  protected get countdown(): string {
    const seconds = Math.max(0, this.timerSeconds);
    return `${twoDigits(Math.floor(seconds / 60))}:${twoDigits(seconds % 60)}`;
  }

  protected get codeComplete(): boolean {
    return this.codeValue.trim().length === 6;
  }

  ngOnInit(): void {
    this.startTimer();
  }

  ngOnDestroy(): void {
    this.stopTimer();
  }

  startTimer(): void {
    this.stopTimer();
    this.timerSeconds = RESEND_DELAY_SECONDS;
    this.timer = setInterval(() => {
      if (this.timerSeconds > 0) {
        this.timerSeconds--;
      }
      if (this.timerSeconds <= 0) {
        this.stopTimer();
      }
      this.changes.markForCheck();
    }, 1000);
  }

  resend(): void {
    if (!this.canResend) {
      return;
    }
    this.resendCode.emit();
    this.startTimer();
  }

  enterCode(): void {
    if (this.waiting()) {
      return;
    }
    const code = this.codeValue.trim();
    if (code.length === 6) {
      this.submitCode.emit(code);
    }
  }

  private stopTimer(): void {
    if (this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }
}
