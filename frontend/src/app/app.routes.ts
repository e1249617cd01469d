import { Routes } from '@angular/router';

import { AuthGuard } from './core/auth/auth.guard';

/** Every screen is a chunk of its own, fetched on first use; the first matching route wins. */
export const routes: Routes = [
  { path: '', pathMatch: 'full', redirectTo: 'splash' },
  {
    path: 'splash',
    loadComponent: () =>
      import('./features/splash/splash.component').then((m) => m.SplashComponent),
  },
  {
    path: 'welcome',
    loadComponent: () =>
      import('./features/welcome/welcome.component').then((m) => m.WelcomeComponent),
  },
  {
    path: 'signup',
    loadComponent: () =>
      import('./features/auth/signup/signup.component').then((m) => m.SignupComponent),
  },
  {
    path: 'login',
    loadComponent: () =>
      import('./features/auth/login/login.component').then((m) => m.LoginComponent),
  },
  {
    path: 'recover',
    loadComponent: () =>
      import('./features/auth/recover-password/recover-password.component').then(
        (m) => m.RecoverPasswordComponent,
      ),
  },
  {
    path: 'verify',
    loadComponent: () =>
      import('./features/auth/verification/verification.component').then(
        (m) => m.VerificationComponent,
      ),
  },
  {
    path: 'main',
    loadComponent: () =>
      import('./core/layout/main-shell/main-shell.component').then((m) => m.MainShellComponent),
    children: [
      {
        path: '',
        pathMatch: 'full',
        canActivate: [AuthGuard],
        loadComponent: () =>
          import('./features/proxy-check/main.component').then((m) => m.MainComponent),
      },
      {
        path: 'account',
        canActivate: [AuthGuard],
        loadComponent: () =>
          import('./features/account/account-details/account-details.component').then(
            (m) => m.AccountDetailsComponent,
          ),
      },
      {
        path: 'change-password',
        canActivate: [AuthGuard],
        loadComponent: () =>
          import('./features/account/change-password/change-password.component').then(
            (m) => m.ChangePasswordComponent,
          ),
      },
      {
        path: 'faq',
        canActivate: [AuthGuard],
        loadComponent: () => import('./features/faq/faq.component').then((m) => m.FaqComponent),
      },
    ],
  },
  { path: '**', redirectTo: 'splash' },
];
