import { ChangeDetectorRef, Type } from '@angular/core';
import { ComponentFixture, TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { BehaviorSubject } from 'rxjs';

import { AnalyticsService } from '../../core/analytics/analytics.service';
import { AuthService, UserRecord } from '../../core/auth/auth.service';
import { ModalService } from '../../shared/services/modal.service';
import { FakeShellBridge } from '../../shell/testing/fake-bridge';
import { RecoverPasswordComponent } from '../auth/recover-password/recover-password.component';
import { AccountDetailsComponent, memberSince } from './account-details/account-details.component';
import { ChangePasswordComponent } from './change-password/change-password.component';

describe('recovery, password change and account page', () => {
  const user$ = new BehaviorSubject<UserRecord | null>(null);
  const auth = {
    forgotPassword: vi.fn(),
    resetPassword: vi.fn(),
    changePassword: vi.fn(),
    deleteAccount: vi.fn(),
    logout: vi.fn(),
    getCurrentUser: () => user$.getValue(),
    getUser: () => user$.asObservable(),
    refreshUser: vi.fn(async () => {}),
  };
  const confirm = vi.fn();
  const closeModal = vi.fn();
  const track = vi.fn();
  let navigated: string[];
  let fake: FakeShellBridge;

  beforeEach(() => {
    vi.useFakeTimers();
    [
      auth.forgotPassword,
      auth.resetPassword,
      auth.changePassword,
      auth.deleteAccount,
      auth.logout,
      confirm,
      closeModal,
      track,
    ].forEach((fn) => fn.mockReset());
    user$.next({ id: 'u1', email: 'jo@example.com', createAt: '2025-03-04T10:00:00' });
    fake = new FakeShellBridge().on('plugin:opener|open_url', () => null).install();
    TestBed.configureTestingModule({
      providers: [
        provideRouter([]),
        { provide: AuthService, useValue: auth },
        { provide: ModalService, useValue: { confirm, closeModal } },
        { provide: AnalyticsService, useValue: { trackButtonEvent: track } },
      ],
    });
    navigated = [];
    vi.spyOn(TestBed.inject(Router), 'navigateByUrl').mockImplementation(async (url) => {
      navigated.push(String(url));
      return true;
    });
  });
  afterEach(() => {
    fake.uninstall();
    vi.useRealTimers();
  });

  function open<T>(type: Type<T>): ComponentFixture<T> {
    const fixture = TestBed.createComponent(type);
    fixture.detectChanges();
    return fixture;
  }
  const refresh = async (fixture: ComponentFixture<unknown>) => {
    await vi.advanceTimersByTimeAsync(0);
    fixture.componentRef.injector.get(ChangeDetectorRef).markForCheck();
    fixture.detectChanges();
  };
  const fieldMessages = (fixture: ComponentFixture<unknown>) =>
    Array.from((fixture.nativeElement as HTMLElement).querySelectorAll('.field-error'), (e) =>
      e.textContent!.trim(),
    );
  const status = (fixture: ComponentFixture<unknown>) =>
    (fixture.nativeElement as HTMLElement).querySelector('[role=status]')!.textContent!.trim();

  it('recovery: refuses a bad address, then moves to step 2 one second after the code was sent', async () => {
    const fixture = open(RecoverPasswordComponent);
    const screen = fixture.componentInstance;
    screen.emailForm.setValue({ email: 'nope' });
    await screen.submitEmail();
    await refresh(fixture);
    expect(fieldMessages(fixture)).toEqual(['Enter a valid email']);
    expect(auth.forgotPassword).not.toHaveBeenCalled();

    auth.forgotPassword.mockResolvedValue({
      success: true,
      message: 'Recovery code sent to your email',
    });
    screen.emailForm.setValue({ email: 'jo@example.com' });
    const sent = screen.submitEmail();
    await refresh(fixture);
    expect(status(fixture)).toBe('Recovery code sent to your email');
    await vi.advanceTimersByTimeAsync(1000);
    await sent;
    await refresh(fixture);
    expect(screen.step).toBe(2);
    expect(status(fixture)).toBe('');
  });

  it.each([
    [
      { code: '123', newPassword: 'secret', confirmPassword: 'secret' },
      'Please fill in all fields correctly',
      ['Enter recovery code'],
    ],
    [
      { code: '1234', newPassword: 'secret', confirmPassword: 'other1' },
      'Passwords do not match',
      ['Passwords do not match'],
    ],
    [
      { code: '1234', newPassword: 'short', confirmPassword: 'short' },
      'Min length must be 6',
      ['Min length must be 6'],
    ],
    [
      { code: '1234', newPassword: 'x'.repeat(21), confirmPassword: 'x'.repeat(21) },
      'Max length must be 20',
      ['Max length must be 20'],
    ],
    [
      { code: '', newPassword: '', confirmPassword: '' },
      'Please fill in all fields correctly',
      ['Enter recovery code', 'Password is required', 'Confirm your password'],
    ],
  ])('recovery step 2 with %j says %j', async (values, statusText, messages) => {
    const fixture = open(RecoverPasswordComponent);
    fixture.componentInstance.step = 2;
    fixture.componentInstance.resetForm.setValue(values);
    await fixture.componentInstance.submitReset();
    await refresh(fixture);
    expect(status(fixture)).toBe(statusText);
    expect(fieldMessages(fixture)).toEqual(messages);
    expect(auth.resetPassword).not.toHaveBeenCalled();
  });

  it('recovery: a reset empties the form and opens /login a second later', async () => {
    auth.resetPassword.mockResolvedValue({ success: true, message: 'Password reset successfully' });
    const fixture = open(RecoverPasswordComponent);
    const screen = fixture.componentInstance;
    screen.emailForm.setValue({ email: 'jo@example.com' });
    screen.step = 2;
    screen.resetForm.setValue({ code: '1234', newPassword: 'secret', confirmPassword: 'secret' });
    const done = screen.submitReset();
    await refresh(fixture);
    expect(auth.resetPassword).toHaveBeenCalledWith('jo@example.com', '1234', 'secret');
    expect(status(fixture)).toBe('Password reset successfully');
    expect(screen.resetForm.getRawValue()).toEqual({
      code: '',
      newPassword: '',
      confirmPassword: '',
    });
    expect(navigated).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(navigated).toEqual(['/login']);
  });

  it('password change: field rules, the server refusal, and success back to the account page', async () => {
    const fixture = open(ChangePasswordComponent);
    const screen = fixture.componentInstance;
    screen.form.setValue({
      oldPassword: '12345',
      newPassword: 'secret1',
      confirmPassword: 'secret1',
    });
    await screen.changePassword();
    await refresh(fixture);
    expect(fieldMessages(fixture)).toEqual(['Min length must be 6']);
    expect(status(fixture)).toBe('');

    screen.form.setValue({
      oldPassword: '123456',
      newPassword: 'secret1',
      confirmPassword: 'secret1',
    });
    auth.changePassword.mockResolvedValue({ success: false, message: 'Current password is wrong' });
    await screen.changePassword();
    await refresh(fixture);
    expect(status(fixture)).toBe('Current password is wrong');
    auth.changePassword.mockResolvedValue({ success: false });
    await screen.changePassword();
    expect(screen.error).toBe('Failed to change password');

    auth.changePassword.mockResolvedValue({ success: true });
    const done = screen.changePassword();
    await refresh(fixture);
    expect(status(fixture)).toBe('Password changed successfully!');
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    expect(navigated).toEqual(['/main/account']);
  });

  it.each([
    [{ createAt: '2025-03-04T10:00:00' }, 'March 2025'],
    [{ createdAt: '2024-12-01T12:00:00' }, 'December 2024'],
    [{}, '--'],
    [{ createAt: 'not a date' }, '--'],
    [null, '--'],
  ])('member since of %j is %j', (record, shown) => {
    expect(memberSince(record, 'en-US')).toBe(shown);
  });

  it('account page: avatar, extension links after analytics, and log out', async () => {
    const fixture = open(AccountDetailsComponent);
    await refresh(fixture);
    const el = fixture.nativeElement as HTMLElement;
    expect(el.querySelector('.avatar')!.textContent!.trim()).toBe('JO');
    expect(el.textContent).toContain('Member since March 2025');
    track.mockRejectedValue(new Error('offline'));
    await fixture.componentInstance.installExtension('firefox');
    expect(track).toHaveBeenCalledWith('install_extension_firefox_clicked');
    expect(fake.calls.filter((c) => c.cmd === 'plugin:opener|open_url')).toHaveLength(1);
    fixture.componentInstance.logout();
    expect(auth.logout).toHaveBeenCalled();
    expect(navigated).toEqual(['/login']);
  });

  it('account page: cancelling the deletion sends nothing; a refusal shows its text', async () => {
    const fixture = open(AccountDetailsComponent);
    const page = fixture.componentInstance;
    confirm.mockResolvedValue(false);
    await page.deleteAccount();
    expect(confirm).toHaveBeenCalledWith(
      'Delete Account',
      'Are you sure you want to delete your account?',
    );
    expect(auth.deleteAccount).not.toHaveBeenCalled();
    expect(page.deleteAccountMessage).toBe('');

    confirm.mockResolvedValue(true);
    auth.deleteAccount.mockResolvedValue({ success: false });
    await page.deleteAccount();
    expect(page.deleteAccountMessage).toBe('Failed to delete account');

    auth.deleteAccount.mockResolvedValue({ success: true });
    const done = page.deleteAccount();
    await vi.advanceTimersByTimeAsync(0);
    expect(page.deleteAccountMessage).toBe('your account deleted!');
    user$.next(null);
    expect(page.email).toBe('jo@example.com');
    await vi.advanceTimersByTimeAsync(1200);
    await done;
    expect(navigated).toEqual(['/login']);
  });

  it('account page: leaving it closes its open confirmation, and nothing is deleted', async () => {
    let answer!: (choice: boolean) => void;
    confirm.mockImplementation(() => new Promise<boolean>((resolve) => (answer = resolve)));
    closeModal.mockImplementation(() => answer(false));
    const fixture = open(AccountDetailsComponent);
    const done = fixture.componentInstance.deleteAccount();
    await vi.advanceTimersByTimeAsync(0);
    expect(closeModal).not.toHaveBeenCalled();
    fixture.destroy();
    expect(closeModal).toHaveBeenCalledTimes(1);
    await done;
    expect(auth.deleteAccount).not.toHaveBeenCalled();
    expect(navigated).toEqual([]);
  });

  it('account page: a deletion that ends after the page was left still ends on /login', async () => {
    confirm.mockResolvedValue(true);
    let deleted!: (result: { success: boolean }) => void;
    auth.deleteAccount.mockImplementation(() => new Promise((resolve) => (deleted = resolve)));
    const fixture = open(AccountDetailsComponent);
    const done = fixture.componentInstance.deleteAccount();
    await vi.advanceTimersByTimeAsync(0);
    fixture.destroy();
    expect(closeModal).not.toHaveBeenCalled();
    deleted({ success: true });
    await done;
    expect(navigated).toEqual(['/login']);
  });

  it('account page: the actions start folded and unfold on the header', async () => {
    const fixture = open(AccountDetailsComponent);
    const el = fixture.nativeElement as HTMLElement;
    const head = el.querySelector<HTMLButtonElement>('.actions-head')!;
    expect(head.getAttribute('aria-expanded')).toBe('false');
    expect(head.getAttribute('aria-label')).toBe('Show account actions');
    expect(el.querySelector('.actions')!.getAttribute('aria-hidden')).toBe('true');
    head.click();
    fixture.detectChanges();
    expect(head.getAttribute('aria-expanded')).toBe('true');
    expect(head.getAttribute('aria-label')).toBe('Hide account actions');
    expect(el.querySelector('.actions')!.hasAttribute('aria-hidden')).toBe(false);
  });
});
