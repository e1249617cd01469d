import { ChangeDetectionStrategy, Component } from '@angular/core';
import { RouterLink } from '@angular/router';

/** The welcome card; reached only through the "kestrilo://welcome" link. */
@Component({
  selector: 'app-welcome',
  imports: [RouterLink],
  template: `
    <section class="welcome">
      <div class="card welcome-card">
        <img class="logo" src="/assets/logo.svg" alt="Kestrilo" width="96" height="96" />
        <div class="welcome-header">
          <h1>Welcome to</h1>
          <div class="names">
            <span>Orvalis</span>
            <span>Kestrilo</span>
          </div>
          <p class="tagline">
            A professional proxy checker<br />
            for security and privacy
          </p>
        </div>
        <div class="actions">
          <a class="btn cta full" routerLink="/signup">Create account</a>
          <a class="btn cta secondary full" routerLink="/login">Sign in</a>
        </div>
      </div>
    </section>
  `,
  styleUrl: './welcome.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class WelcomeComponent {}
