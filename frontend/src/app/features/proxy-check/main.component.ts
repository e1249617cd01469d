import {
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  DestroyRef,
  HostListener,
  OnInit,
  inject,
} from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { FormControl, FormGroup, ReactiveFormsModule } from '@angular/forms';

import { buildLinks } from '../../core/config/environment';
import { ButtonComponent } from '../../shared/components/button/button.component';
import { IconComponent } from '../../shared/components/icon/icon.component';
import { CacheService } from './cache/cache.service';
import { DataExportService } from './export/data-export.service';
import { PROXY_INPUT_PLACEHOLDER, parseProxyList } from './input/proxy-parser';
import { ProxyCheckService } from './proxy-check.service';
import { ParsedProxy, ProxyInfo, ProxyProtocol, ProxyStatistics } from './proxy.model';
import {
  capitalizeWords,
  formatScoreFixed,
  initialProxyStatistics,
  isFailedEntry,
} from './results/proxy-stats';
import { ResultTableComponent } from './results/result-table.component';

export type DragOverlayState = 'hidden' | 'entering' | 'visible' | 'leaving';

/** The proxy page: paste or import a list, check it, read and save the results. */
@Component({
  selector: 'app-main',
  imports: [ReactiveFormsModule, ButtonComponent, IconComponent, ResultTableComponent],
  templateUrl: './main.component.html',
  styleUrl: './main.component.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MainComponent implements OnInit {
  static readonly allowedUploadExtensions = ['txt', 'csv', 'md'];
  static readonly dragOverlayAnimationMs = 220;

  private readonly cache = inject(CacheService);
  private readonly exporter = inject(DataExportService);
  private readonly check = inject(ProxyCheckService);
  private readonly changes = inject(ChangeDetectorRef);
  private readonly destroyRef = inject(DestroyRef);

  readonly form = new FormGroup({ proxyList: new FormControl<string | null>('') });
  readonly textAreaPlaceholder = PROXY_INPUT_PLACEHOLDER;
  protected readonly protocolOptions: { label: string; value: ProxyProtocol }[] = [
    { label: 'HTTP', value: 'http' },
    { label: 'HTTPS', value: 'https' },
    { label: 'SOCKS5', value: 'socks5' },
  ];
  protected readonly supportUrl = buildLinks.supportChatUrl;

  proxyList: ParsedProxy[] = [];
  isProxyListValid: boolean | null = null;
  isTestStarted = false;
  results: ProxyInfo[] = [];
  proxyStatistics: ProxyStatistics = initialProxyStatistics();
  private everyEntryFailed = false;

  dragOverlayState: DragOverlayState = 'hidden';
  windowDragDepth = 0;
  private dragOverlayTimer: ReturnType<typeof setTimeout> | null = null;
  private _selectedProtocol: ProxyProtocol = 'http';

  get selectedProtocol(): ProxyProtocol {
    return this._selectedProtocol;
  }

  set selectedProtocol(protocol: ProxyProtocol) {
    this._selectedProtocol = protocol;
    this.proxyList = parseProxyList(this.form.controls.proxyList.value ?? '', protocol);
  }

  get isVpnServerError(): boolean {
    return this.everyEntryFailed;
  }

  protected get qualityCard(): string {
    return capitalizeWords(this.proxyStatistics.avQualityLevel ?? '') || 'None';
  }

  protected get riskCard(): string {
    return this.proxyStatistics.avScore !== 0
      ? formatScoreFixed(this.proxyStatistics.avScore)
      : '0.00';
  }

  protected get successCard(): string {
    return this.proxyStatistics.avsuccRate !== null
      ? `${this.proxyStatistics.avsuccRate}%`
      : '0.00%';
  }

  ngOnInit(): void {
    this.restoreFromCache();
    this.form.controls.proxyList.valueChanges
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((value) => this.onProxyInputChange(value));
    this.check.progress$
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe(({ results, statistics }) => {
        this.setResults(results);
        Object.assign(this.proxyStatistics, statistics);
        this.changes.markForCheck();
      });
    void this.check.ensureListening();
    this.destroyRef.onDestroy(() => {
      this.clearDragOverlayTimer();
      // Leaving the page writes what the last keystrokes changed, before the next screen draws.
      this.cache.flush();
    });
  }

  // ---- input side -------------------------------------------------------------------------

  private onProxyInputChange(value: string | null): void {
    const text = value ?? '';
    this.proxyList = parseProxyList(text, this.selectedProtocol);
    // One write of the whole state per change: each write serialises every cached result.
    this.cache.updateState({ proxyList: this.proxyList, proxyInput: text });
    this.isProxyListValid = text === '' ? null : this.proxyList.length > 0;
    this.changes.markForCheck();
  }

  openProxyFilePicker(input: HTMLInputElement): void {
    input.value = '';
    input.click();
  }

  async onProxyFileSelected(event: Event): Promise<void> {
    const input = event.target as HTMLInputElement;
    const file = input.files?.[0];
    if (!file) {
      return;
    }
    try {
      await this.loadProxyFile(file);
    } finally {
      input.value = '';
    }
  }

  async loadProxyFile(file: File | null | undefined): Promise<void> {
    if (!file || !this.isAllowedProxyFile(file)) {
      return;
    }
    try {
      const text = await file.text();
      this.form.controls.proxyList.setValue(text);
      this.changes.markForCheck();
    } catch (error) {
      console.error('Failed to read proxy file:', error);
    }
  }

  isAllowedProxyFile(file: File): boolean {
    const extension = file.name.slice(file.name.lastIndexOf('.') + 1).toLowerCase();
    return MainComponent.allowedUploadExtensions.includes(extension);
  }

  shouldHandleDraggedFiles(transfer: DataTransfer | null): boolean {
    return !this.isTestStarted && !!transfer && Array.from(transfer.types).includes('Files');
  }

  @HostListener('window:dragenter', ['$event'])
  onWindowDragEnter(event: DragEvent): void {
    if (!this.shouldHandleDraggedFiles(event.dataTransfer)) {
      return;
    }
    event.preventDefault();
    this.windowDragDepth++;
    this.showDragOverlay();
  }

  @HostListener('window:dragover', ['$event'])
  onWindowDragOver(event: DragEvent): void {
    if (!this.shouldHandleDraggedFiles(event.dataTransfer)) {
      return;
    }
    event.preventDefault();
    event.dataTransfer!.dropEffect = 'copy';
    this.showDragOverlay();
  }

  @HostListener('window:dragleave', ['$event'])
  onWindowDragLeave(event: DragEvent): void {
    if (!this.shouldHandleDraggedFiles(event.dataTransfer)) {
      return;
    }
    event.preventDefault();
    this.windowDragDepth = Math.max(0, this.windowDragDepth - 1);
    const outside =
      event.clientX <= 0 ||
      event.clientY <= 0 ||
      event.clientX >= window.innerWidth ||
      event.clientY >= window.innerHeight;
    if (outside || this.windowDragDepth === 0) {
      this.windowDragDepth = 0;
      this.hideDragOverlay();
    }
  }

  @HostListener('window:drop', ['$event'])
  onWindowDrop(event: DragEvent): void {
    if (!this.shouldHandleDraggedFiles(event.dataTransfer)) {
      return;
    }
    event.preventDefault();
    this.windowDragDepth = 0;
    this.hideDragOverlay();
    void this.loadProxyFile(event.dataTransfer?.files?.[0]);
  }

  showDragOverlay(): void {
    if (this.dragOverlayState === 'visible' || this.dragOverlayState === 'entering') {
      return;
    }
    this.moveDragOverlay('entering', 'visible');
  }

  hideDragOverlay(): void {
    if (this.dragOverlayState === 'hidden' || this.dragOverlayState === 'leaving') {
      return;
    }
    this.moveDragOverlay('leaving', 'hidden');
  }

  clearDragOverlayTimer(): void {
    if (this.dragOverlayTimer !== null) {
      clearTimeout(this.dragOverlayTimer);
      this.dragOverlayTimer = null;
    }
  }

  private moveDragOverlay(now: DragOverlayState, next: DragOverlayState): void {
    this.clearDragOverlayTimer();
    this.dragOverlayState = now;
    this.dragOverlayTimer = setTimeout(() => {
      this.dragOverlayTimer = null;
      this.dragOverlayState = next;
      this.changes.markForCheck();
    }, MainComponent.dragOverlayAnimationMs);
  }

  // ---- check side -------------------------------------------------------------------------

  async startKestrilo(): Promise<void> {
    const text = this.form.controls.proxyList.value ?? '';
    if (!text.trim()) {
      return;
    }
    const parsed = parseProxyList(text, this.selectedProtocol);
    if (parsed.length === 0 || this.isProxyListValid !== true) {
      this.isProxyListValid = false;
      this.changes.markForCheck();
      return;
    }
    const proxies = parsed.map((item) => item.proxy);
    this.setResults([]);
    this.isTestStarted = true;
    this.clearDragOverlayTimer();
    this.dragOverlayState = 'hidden';
    this.changes.markForCheck();
    await this.check.start(proxies, this.selectedProtocol);
  }

  cancel(): void {
    this.proxyList = [];
    this.setResults([]);
    this.isTestStarted = false;
    this.proxyStatistics = initialProxyStatistics();
    this.form.reset();
    this.check.clear();
    this.changes.markForCheck();
  }

  downloadCSV(): void {
    void this.exporter.downloadCsv(this.results);
  }

  downloadJSON(): void {
    void this.exporter.downloadJson(this.results);
  }

  private setResults(results: ProxyInfo[]): void {
    this.results = results;
    this.everyEntryFailed = results.length > 0 && results.every(isFailedEntry);
  }

  /** Brings back a finished check, or the loader rows of one still under way in this session. */
  private restoreFromCache(): void {
    const restored = this.check.restore();
    if (restored) {
      const { state } = restored;
      this.setResults(state.results);
      this.proxyList = state.proxyList;
      this.proxyStatistics = { ...initialProxyStatistics(), ...state.proxyStatistics };
      this.isTestStarted = restored.showsResults;
      this.form.controls.proxyList.setValue(state.proxyInput, { emitEvent: false });
    }
  }
}
