import { Type } from '@angular/core';
import { ComponentFixture, TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';

import { AuthFormDraftService } from '../../../core/auth/auth-form-draft.service';
import { AuthService } from '../../../core/auth/auth.service';
import { DeepLinkService } from '../../../core/deep-link/deep-link.service';
import { LoginComponent } from '../login/login.component';
import { SignupComponent } from './signup.component';

describe('sign-up and log-in screens', () => {
  const auth = {
    signup: vi.fn(),
    verifyEmail: vi.fn(),
    resendVerificationCode: vi.fn(async () => ({ success: false })),
    login: vi.fn(),
  };
  let navigated: string[];

  beforeEach(() => {
    Object.values(auth).forEach((fn) => fn.mockReset());
    auth.resendVerificationCode.mockResolvedValue({ success: false });
    TestBed.configureTestingModule({
      providers: [
        provideRouter([{ path: '**', children: [] }]),
        { provide: AuthService, useValue: auth },
      ],
    });
    navigated = [];
    const router = TestBed.inject(Router);
    vi.spyOn(router, 'navigateByUrl').mockImplementation(async (url) => {
      navigated.push(String(url));
      return true;
    });
  });

  function open<T>(type: Type<T>): ComponentFixture<T> {
    const fixture = TestBed.createComponent(type);
    fixture.detectChanges();
    return fixture;
  }
  const messages = (fixture: ComponentFixture<unknown>) =>
    Array.from((fixture.nativeElement as HTMLElement).querySelectorAll('.field-error'), (e) =>
      e.textContent!.trim(),
    );
  const setInput = (fixture: ComponentFixture<unknown>, selector: string, value: string) => {
    const input = (fixture.nativeElement as HTMLElement).querySelector<HTMLInputElement>(selector)!;
    input.value = value;
    input.dispatchEvent(new Event('input'));
    input.dispatchEvent(new Event('blur'));
    fixture.detectChanges();
  };
  const submit = async (fixture: ComponentFixture<unknown>) => {
    (fixture.nativeElement as HTMLElement)
      .querySelector('form')!
      .dispatchEvent(new Event('submit'));
    await fixture.whenStable();
    fixture.detectChanges();
  };

  it('shows every message for an empty sign-up form and sends nothing', async () => {
    const fixture = open(SignupComponent);
    await submit(fixture);
    expect(messages(fixture)).toEqual([
      'Enter a valid email',
      'Password is required',
      'You must accept the terms',
    ]);
    expect(auth.signup).not.toHaveBeenCalled();
  });

  it.each([
    ['12345', 'Min length must be 6'],
    ['x'.repeat(21), 'Max length must be 20'],
    ['x'.repeat(20), null],
  ])('password %j shows %j', (password, message) => {
    const fixture = open(SignupComponent);
    setInput(fixture, 'app-password-input input', password);
    expect(messages(fixture)).toEqual(message ? [message] : []);
  });

  it.each([
    ['a@b', true],
    ['first.last+tag@mail.example.com', true],
    ['no-at-sign', false],
    ['a@-bad.com', false],
    [`${'x'.repeat(65)}@example.com`, false],
  ])('e-mail %j valid: %s', (email, valid) => {
    const fixture = open(SignupComponent);
    fixture.componentInstance.form.controls.email.setValue(email);
    expect(fixture.componentInstance.form.controls.email.valid).toBe(valid);
  });

  it('carries the draft between sign-up and log-in', () => {
    const signup = open(SignupComponent);
    setInput(signup, '#signup-email', 'jo@example.com');
    setInput(signup, 'app-password-input input', 'secret1');
    signup.componentInstance.form.controls.terms.setValue(true);
    signup.destroy();
    const login = open(LoginComponent);
    expect(login.componentInstance.form.getRawValue()).toEqual({
      email: 'jo@example.com',
      password: 'secret1',
    });
    setInput(login, '#login-email', 'ann@example.com');
    login.destroy();
    const back = open(SignupComponent);
    expect(back.componentInstance.form.getRawValue()).toEqual({
      email: 'ann@example.com',
      password: 'secret1',
      terms: true,
    });
  });

  async function signedUp(): Promise<ComponentFixture<SignupComponent>> {
    auth.signup.mockResolvedValue({
      success: true,
      message: 'Signup successful, verification code sent',
    });
    const fixture = open(SignupComponent);
    fixture.componentInstance.form.setValue({
      email: 'jo@example.com',
      password: 'secret1',
      terms: true,
    });
    await submit(fixture);
    return fixture;
  }

  it('shows the sign-up failure text, with the fixed fall-back', async () => {
    auth.signup.mockResolvedValue({ success: false, message: 'Email already registered' });
    const fixture = open(SignupComponent);
    fixture.componentInstance.form.setValue({
      email: 'jo@example.com',
      password: 'secret1',
      terms: true,
    });
    await submit(fixture);
    expect(fixture.nativeElement.querySelector('[role=status]').textContent).toContain(
      'Email already registered',
    );
    auth.signup.mockResolvedValue({ success: false });
    await submit(fixture);
    expect(fixture.componentInstance.signUpError).toBe('Signup failed. Please try again.');
  });

  it('verifies once, clears the draft and opens the pending link instead of /main', async () => {
    const fixture = await signedUp();
    expect(fixture.nativeElement.textContent).toContain('Check your email!');
    let finish!: (value: { success: boolean }) => void;
    auth.verifyEmail.mockReturnValue(new Promise((resolve) => (finish = resolve)));
    TestBed.inject(DeepLinkService).setPendingPath('/main/faq');
    const first = fixture.componentInstance.onVerified('123456');
    void fixture.componentInstance.onVerified('123456');
    expect(auth.verifyEmail).toHaveBeenCalledTimes(1);
    expect(auth.verifyEmail).toHaveBeenCalledWith('jo@example.com', '123456');
    finish({ success: true });
    await first;
    expect(navigated).toEqual(['/main/faq']);
    expect(TestBed.inject(AuthFormDraftService).getDraft()).toEqual({
      email: '',
      password: '',
      terms: false,
    });
    expect(fixture.componentInstance.verificationWaiting).toBe(true);
  });

  it('shows a verification failure and the resend notice', async () => {
    const fixture = await signedUp();
    auth.verifyEmail.mockResolvedValue({ success: false });
    await fixture.componentInstance.onVerified('000000');
    await fixture.componentInstance.onResend();
    fixture.detectChanges();
    expect(fixture.componentInstance.verificationError).toBe(
      'Verification failed. Please try again.',
    );
    expect(fixture.nativeElement.textContent).toContain(
      'Verification code resent. Please check your email or spam folder, or contact support at ',
    );
    expect(auth.resendVerificationCode).toHaveBeenCalledWith('jo@example.com');
  });

  it('keeps "Log In" disabled until both fields are valid, then shows a refusal', async () => {
    const fixture = open(LoginComponent);
    const button = () =>
      fixture.nativeElement.querySelector('app-button button') as HTMLButtonElement;
    expect(button().disabled).toBe(true);
    setInput(fixture, '#login-email', 'jo@example.com');
    expect(button().disabled).toBe(true);
    setInput(fixture, 'app-password-input input', 'wrong');
    expect(button().disabled).toBe(false);
    auth.login.mockResolvedValue({ success: false, msg: 'Invalid credentials' });
    await submit(fixture);
    expect(fixture.nativeElement.querySelector('[role=status]').textContent).toContain(
      'Invalid credentials',
    );
    auth.login.mockResolvedValue({ success: false });
    await submit(fixture);
    expect(fixture.componentInstance.loginError).toBe(
      'Login failed. Please check your email and password.',
    );
    auth.login.mockResolvedValue({ success: true });
    await submit(fixture);
    expect(navigated).toEqual(['/main']);
  });

  it('gives every password field its own id, tied to its label', () => {
    const first = open(SignupComponent);
    const second = open(LoginComponent);
    const ids = [first, second].map(
      (f) => (f.nativeElement as HTMLElement).querySelector('app-password-input input')!.id,
    );
    expect(new Set(ids).size).toBe(2);
    const label = (second.nativeElement as HTMLElement).querySelector('app-password-input label')!;
    expect(label.getAttribute('for')).toBe(ids[1]);
  });
});
