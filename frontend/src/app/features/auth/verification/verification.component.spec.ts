import { ChangeDetectorRef } from '@angular/core';
import { ComponentFixture, TestBed } from '@angular/core/testing';

import { VerificationComponent } from './verification.component';

describe('VerificationComponent', () => {
  let fixture: ComponentFixture<VerificationComponent>;
  let panel: VerificationComponent;
  const el = () => fixture.nativeElement as HTMLElement;
  const resendButton = () => el().querySelector<HTMLButtonElement>('button.resend')!;
  const verifyButton = () => el().querySelector<HTMLButtonElement>('app-button button')!;

  beforeEach(() => {
    vi.useFakeTimers();
    fixture = TestBed.createComponent(VerificationComponent);
    panel = fixture.componentInstance;
    fixture.detectChanges();
  });
  afterEach(() => {
    fixture.destroy();
    vi.useRealTimers();
  });

  it('counts down from 03:00 and then allows one resend that restarts the countdown', () => {
    const resent = vi.fn();
    panel.resendCode.subscribe(resent);
    expect(el().textContent).toContain('available in 03:00');
    expect(resendButton().disabled).toBe(true);
    vi.advanceTimersByTime(1000);
    fixture.detectChanges();
    expect(el().textContent).toContain('available in 02:59');
    panel.resend();
    expect(resent).not.toHaveBeenCalled();
    vi.advanceTimersByTime(179_000);
    fixture.detectChanges();
    expect(resendButton().disabled).toBe(false);
    expect(el().textContent).not.toContain('available in');
    resendButton().click();
    fixture.detectChanges();
    expect(resent).toHaveBeenCalledTimes(1);
    expect(el().textContent).toContain('available in 03:00');
  });

  it.each([
    ['123456', true, '123456'],
    ['abcdef', true, 'abcdef'],
    [' 12345', false, null],
    [' 123456 ', true, '123456'],
    ['12345', false, null],
  ])('code %j: enabled %s, sends %j', async (code, enabled, sent) => {
    const submitted = vi.fn();
    panel.submitCode.subscribe(submitted);
    panel.codeValue = code;
    fixture.componentRef.injector.get(ChangeDetectorRef).markForCheck();
    fixture.detectChanges();
    expect(verifyButton().disabled).toBe(!enabled);
    panel.enterCode();
    expect(submitted.mock.calls).toEqual(sent === null ? [] : [[sent]]);
  });

  it('ignores a submission while waiting and shows the error', () => {
    const submitted = vi.fn();
    panel.submitCode.subscribe(submitted);
    fixture.componentRef.setInput('waiting', true);
    fixture.componentRef.setInput('error', 'Wrong code');
    fixture.detectChanges();
    panel.codeValue = '123456';
    panel.enterCode();
    expect(submitted).not.toHaveBeenCalled();
    expect(el().querySelector('[role=status]')!.textContent).toContain('Wrong code');
    expect(el().querySelector('.spinner')).not.toBeNull();
  });

  it('caps the code field at six characters', () => {
    expect(el().querySelector('input[name=code]')!.getAttribute('maxlength')).toBe('6');
  });
});
