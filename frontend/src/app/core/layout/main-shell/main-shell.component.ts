import { ChangeDetectionStrategy, Component } from '@angular/core';
import { RouterOutlet } from '@angular/router';

import { HeaderComponent } from '../header/header.component';

/** The signed-in area: the header pinned at the top, the child screen scrolling below it. */
@Component({
  selector: 'app-main-shell',
  imports: [RouterOutlet, HeaderComponent],
  template: `
    <div class="header-bar"><app-header /></div>
    <main class="content">
      <router-outlet />
    </main>
  `,
  styleUrl: './main-shell.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MainShellComponent {}
