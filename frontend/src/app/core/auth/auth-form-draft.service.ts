import { Injectable } from '@angular/core';

/** What the user typed into the sign-up and log-in forms; kept in memory only. */
export interface AuthFormDraft {
  email: string;
  password: string;
  terms: boolean;
}

const EMPTY_DRAFT: Readonly<AuthFormDraft> = { email: '', password: '', terms: false };

/** Carries the sign-up and log-in form values while the user moves between the two screens. */
@Injectable({ providedIn: 'root' })
export class AuthFormDraftService {
  private draft: AuthFormDraft = { ...EMPTY_DRAFT };

  getDraft(): AuthFormDraft {
    return { ...this.draft };
  }

  updateDraft(fields: Partial<AuthFormDraft>): void {
    this.draft = { ...this.draft, ...fields };
  }

  clear(): void {
    this.draft = { ...EMPTY_DRAFT };
  }
}
