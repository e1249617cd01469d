import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  DestroyRef,
  HostBinding,
  Input,
  inject,
  input,
} from '@angular/core';
import { DomSanitizer, SafeHtml } from '@angular/platform-browser';

import { fetchSvg, normalizeIconName, svgCache, toCssSize } from './icon-loader';

type SizeInput = number | string | null;

/**
 * An icon from "/assets/<name>.svg", inlined so that a "mono" icon takes the
 * current text colour. An SVG that cannot be fetched falls back to the ".png"
 * of the same name.
 */
@Component({
  selector: 'app-icon',
  templateUrl: './icon.component.html',
  styleUrl: './icon.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { 'aria-hidden': 'true' },
})
export class IconComponent {
  private readonly sanitizer = inject(DomSanitizer);
  private readonly changeDetector = inject(ChangeDetectorRef);

  readonly size = input<SizeInput>(null);
  readonly width = input<SizeInput>(null);
  readonly height = input<SizeInput>(null);
  readonly type = input<'mono' | 'color'>('mono');

  protected iconName = '';
  protected svgContent: SafeHtml | null = null;
  protected pngSrc: string | null = null;
  private loadId = 0;
  private destroyed = false;

  constructor() {
    inject(DestroyRef).onDestroy(() => (this.destroyed = true));
  }

  @Input()
  set name(value: string | null | undefined) {
    const normalized = normalizeIconName(value);
    if (normalized === this.iconName) {
      return;
    }
    this.iconName = normalized;
    void this.load(normalized);
  }

  get name(): string {
    return this.iconName;
  }

  @HostBinding('style.width') protected get hostWidth(): string | null {
    return toCssSize(this.width() ?? this.size());
  }

  @HostBinding('style.height') protected get hostHeight(): string | null {
    return toCssSize(this.height() ?? this.size());
  }

  @HostBinding('class.app-icon-sized') protected get sized(): boolean {
    return this.size() !== null || this.width() !== null || this.height() !== null;
  }

  @HostBinding('class.app-icon-color') protected get colored(): boolean {
    return this.type() === 'color';
  }

  private async load(name: string): Promise<void> {
    const id = ++this.loadId;
    this.svgContent = null;
    this.pngSrc = null;
    if (!name) {
      this.changeDetector.markForCheck();
      return;
    }
    const cached = svgCache.get(name);
    if (cached !== undefined) {
      this.svgContent = this.trust(cached);
      this.changeDetector.markForCheck();
      return;
    }
    const text = await fetchSvg(name);
    if (id !== this.loadId || this.destroyed) {
      return;
    }
    if (text !== null) {
      this.svgContent = this.trust(text);
    } else {
      this.pngSrc = `/assets/${name}.png`;
    }
    this.changeDetector.detectChanges();
  }

  // Icons are our own files from the page's origin, never outside input.
  private trust(svg: string): SafeHtml {
    return this.sanitizer.bypassSecurityTrustHtml(svg);
  }
}
