import {
  AfterViewChecked,
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  ElementRef,
  NgZone,
  afterNextRender,
  computed,
  effect,
  inject,
  input,
  signal,
  viewChild,
} from '@angular/core';

import { ParsedProxy, ProxyInfo } from '../proxy.model';
import { resultRow } from './result-row';

// Rows are drawn only around the visible part of the list; unseen rows count at the estimated
// height until they have been drawn and measured once.
const ESTIMATED_ROW_HEIGHT = 34;
const OVERSCAN_ROWS = 12;
const FIRST_RENDER_ROWS = 40;

/**
 * The result table: one row per entry (or one loader row per parsed line while a check runs),
 * header fixed at the top, every row reachable by scrolling, only the rows near the view drawn.
 */
@Component({
  selector: 'app-result-table',
  templateUrl: './result-table.component.html',
  styleUrl: './result-table.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class ResultTableComponent implements AfterViewChecked {
  readonly entries = input<readonly ProxyInfo[]>([]);
  readonly loaders = input<readonly ParsedProxy[]>([]);

  private readonly zone = inject(NgZone);
  private readonly viewport = viewChild.required<ElementRef<HTMLElement>>('viewport');
  private readonly head = viewChild.required<ElementRef<HTMLElement>>('head');

  protected readonly showLoaders = computed(() => this.entries().length === 0);
  private readonly count = computed(() =>
    this.showLoaders() ? this.loaders().length : this.entries().length,
  );

  private heights = new Float64Array(0);
  private offsets = new Float64Array(1);
  private readonly range = signal({ start: 0, end: FIRST_RENDER_ROWS });
  private readonly layoutVersion = signal(0);

  protected readonly start = computed(() => Math.min(this.range().start, this.count()));
  protected readonly end = computed(() => Math.min(this.range().end, this.count()));
  // Only the drawn rows get their texts: a list of 50,000 entries costs nothing until seen.
  protected readonly visibleRows = computed(() =>
    this.entries().slice(this.start(), this.end()).map(resultRow),
  );
  protected readonly visibleLoaders = computed(() =>
    this.showLoaders() ? this.loaders().slice(this.start(), this.end()) : [],
  );
  protected readonly padTop = computed(() => {
    this.layoutVersion();
    return this.offsets[this.start()] ?? 0;
  });
  protected readonly padBottom = computed(() => {
    this.layoutVersion();
    const total = this.offsets[this.count()] ?? 0;
    return Math.max(0, total - (this.offsets[this.end()] ?? total));
  });

  constructor() {
    // A new list starts from estimates, scrolled to its top.
    effect(() => {
      this.resetLayout(this.count());
    });
    const destroyRef = inject(DestroyRef);
    afterNextRender(() => {
      const element = this.viewport().nativeElement;
      const onScroll = () => this.updateRange();
      this.zone.runOutsideAngular(() =>
        element.addEventListener('scroll', onScroll, { passive: true }),
      );
      const resize =
        typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => this.updateRange());
      resize?.observe(element);
      destroyRef.onDestroy(() => {
        element.removeEventListener('scroll', onScroll);
        resize?.disconnect();
      });
      this.updateRange();
    });
  }

  ngAfterViewChecked(): void {
    this.measureDrawnRows();
  }

  private resetLayout(count: number): void {
    this.heights = new Float64Array(count).fill(ESTIMATED_ROW_HEIGHT);
    this.recomputeOffsets();
    const element = this.viewport()?.nativeElement;
    if (element) {
      element.scrollTop = 0;
    }
    this.range.set({ start: 0, end: FIRST_RENDER_ROWS });
    queueMicrotask(() => this.updateRange());
  }

  private recomputeOffsets(): void {
    const offsets = new Float64Array(this.heights.length + 1);
    for (let i = 0; i < this.heights.length; i++) {
      offsets[i + 1] = offsets[i] + this.heights[i];
    }
    this.offsets = offsets;
  }

  /** First index whose row ends below `y`. */
  private indexAt(y: number): number {
    let low = 0;
    let high = this.heights.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (this.offsets[mid + 1] <= y) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    return low;
  }

  private updateRange(): void {
    const element = this.viewport().nativeElement;
    const count = this.heights.length;
    const height = element.clientHeight || ESTIMATED_ROW_HEIGHT * FIRST_RENDER_ROWS;
    const top = Math.max(0, element.scrollTop - this.head().nativeElement.offsetHeight);
    const start = Math.max(0, this.indexAt(top) - OVERSCAN_ROWS);
    const end = Math.min(count, this.indexAt(top + height) + 1 + OVERSCAN_ROWS);
    const current = this.range();
    if (current.start !== start || current.end !== end) {
      this.zone.run(() => this.range.set({ start, end }));
    }
  }

  private measureDrawnRows(): void {
    const element = this.viewport()?.nativeElement;
    if (!element) {
      return;
    }
    let changed = false;
    for (const row of element.querySelectorAll<HTMLElement>('[data-row]')) {
      const index = Number(row.dataset['row']);
      const height = row.offsetHeight;
      if (height > 0 && index < this.heights.length && this.heights[index] !== height) {
        this.heights[index] = height;
        changed = true;
      }
    }
    if (changed) {
      this.recomputeOffsets();
      // Outside this check: the new sizes move the spacers and may widen the drawn range.
      queueMicrotask(() => {
        this.zone.run(() => this.layoutVersion.update((v) => v + 1));
        this.updateRange();
      });
    }
  }
}
