import { Injectable } from '@angular/core';
import { BehaviorSubject, Observable } from 'rxjs';

export type ModalKind = 'confirm';

export interface ModalData {
  title: string;
  message: string;
}

export type ModalState =
  { isOpen: false } | { isOpen: true; component: ModalKind; data: ModalData };

/** The page's one dialog. `confirm` resolves true for "Delete", false for every way of cancelling. */
@Injectable({ providedIn: 'root' })
export class ModalService {
  private readonly modalSubject = new BehaviorSubject<ModalState>({ isOpen: false });
  private confirmResolver: ((choice: boolean) => void) | null = null;

  readonly modal$: Observable<ModalState> = this.modalSubject.asObservable();

  confirm(title: string, message: string): Promise<boolean> {
    this.openModal('confirm', { title, message });
    return new Promise<boolean>((resolve) => {
      this.confirmResolver = resolve;
    });
  }

  resolveConfirm(choice: boolean): void {
    const resolve = this.confirmResolver;
    this.confirmResolver = null;
    resolve?.(choice);
    this.closeModal();
  }

  openModal(component: ModalKind, data: ModalData): void {
    this.modalSubject.next({ isOpen: true, component, data });
  }

  closeModal(): void {
    const state = this.modalSubject.value;
    if (state.isOpen && state.component === 'confirm' && this.confirmResolver) {
      const resolve = this.confirmResolver;
      this.confirmResolver = null;
      resolve(false);
    }
    this.modalSubject.next({ isOpen: false });
  }

  getCurrentState(): ModalState {
    return this.modalSubject.value;
  }
}
