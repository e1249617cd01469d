import { ChangeDetectionStrategy, Component } from '@angular/core';
import { RouterLink } from '@angular/router';

import { IconComponent } from '../../../shared/components/icon/icon.component';

/** The signed-in area's header: the maker's logo home, then the FAQ and account links. */
@Component({
  selector: 'app-header',
  imports: [RouterLink, IconComponent],
  template: `
    <header class="header">
      <a class="brand" routerLink="/main" aria-label="Go to main page">
        <app-icon name="orvalis" type="color" [width]="185" [height]="50" />
      </a>
      <nav class="actions">
        <a class="round-link" routerLink="/main/faq" aria-label="FAQ">
          <app-icon name="faq" type="color" [size]="24" />
        </a>
        <a class="round-link" routerLink="/main/account" aria-label="Account">
          <app-icon name="user" type="color" [size]="24" />
        </a>
      </nav>
    </header>
  `,
  styleUrl: './header.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class HeaderComponent {}
