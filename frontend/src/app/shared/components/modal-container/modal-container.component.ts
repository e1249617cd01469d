import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  OnDestroy,
  OnInit,
  inject,
} from '@angular/core';
import { Subscription } from 'rxjs';

import { ModalService, ModalState } from '../../services/modal.service';

/** Shows the state of `ModalService`: the confirmation dialog over a full-window overlay. */
@Component({
  selector: 'app-modal-container',
  templateUrl: './modal-container.component.html',
  styleUrl: './modal-container.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ModalContainerComponent implements OnInit, OnDestroy {
  private readonly modal = inject(ModalService);
  private readonly changeDetector = inject(ChangeDetectorRef);
  private subscription: Subscription | null = null;

  protected state: ModalState = { isOpen: false };

  ngOnInit(): void {
    this.subscription = this.modal.modal$.subscribe((state) => {
      this.state = state;
      this.changeDetector.markForCheck();
    });
  }

  ngOnDestroy(): void {
    this.subscription?.unsubscribe();
  }

  protected choose(choice: boolean): void {
    this.modal.resolveConfirm(choice);
  }

  protected cancelFromOverlay(event: MouseEvent): void {
    if (event.target === event.currentTarget) {
      this.modal.resolveConfirm(false);
    }
  }
}
