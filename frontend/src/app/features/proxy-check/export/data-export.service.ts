import { Injectable } from '@angular/core';

import { isRecord } from '../../../core/http/json';
import { BaseDirectory, DialogFilter, save, writeTextFile } from '../../../shell';
import { shortestDecimal } from '../decimal-text';
import { ProxyInfo, resultOf } from '../proxy.model';

/** One exported row: the entry's own fields, then four fields of its result. */
export type ExportRecord = Record<string, unknown>;

// Fields that never leave the application: the result is flattened, credentials and ids dropped.
const OMITTED_ENTRY_KEYS = new Set(['res', 'host', 'username', 'password', 'session_id']);
const EXPORTED_RESULT_KEYS = ['ip', 'ipLeakingError', 'quality', 'score'] as const;

function csvField(value: unknown): string {
  let text: string;
  if (value === null || value === undefined) {
    text = '';
  } else if (typeof value === 'object') {
    text = JSON.stringify(value);
  } else if (typeof value === 'number') {
    text = shortestDecimal(value);
  } else {
    text = String(value);
  }
  // Inner quotes are doubled, as every CSV reader expects.
  return `"${text.replace(/"/g, '""')}"`;
}

/** Saves check results as JSON or CSV where the user points the save dialog. */
@Injectable({ providedIn: 'root' })
export class DataExportService {
  normalizeProxies(proxies: readonly ProxyInfo[]): ExportRecord[] {
    return proxies.map((entry: unknown) => {
      const record: ExportRecord = {};
      // An entry that is not an object has no fields of its own and no result.
      if (isRecord(entry)) {
        for (const [key, value] of Object.entries(entry)) {
          if (!OMITTED_ENTRY_KEYS.has(key)) {
            record[key] = value;
          }
        }
      }
      const res = resultOf(entry);
      for (const key of EXPORTED_RESULT_KEYS) {
        record[key] = res?.[key] ?? null;
      }
      return record;
    });
  }

  convertToCsv(records: readonly ExportRecord[] | null | undefined): string {
    if (!records || records.length === 0) {
      return '';
    }
    const columns = Object.keys(records[0]);
    const lines = [columns.join(',')];
    for (const record of records) {
      lines.push(columns.map((column) => csvField(record[column])).join(','));
    }
    return lines.join('\n');
  }

  async downloadJson(proxies: readonly ProxyInfo[]): Promise<void> {
    const text = JSON.stringify(this.normalizeProxies(proxies), null, 2);
    await this.saveAs(text, 'proxies.json', { name: 'JSON', extensions: ['json'] });
  }

  async downloadCsv(proxies: readonly ProxyInfo[]): Promise<void> {
    const text = this.convertToCsv(this.normalizeProxies(proxies));
    await this.saveAs(text, 'proxies.csv', { name: 'CSV', extensions: ['csv'] });
  }

  private async saveAs(text: string, defaultPath: string, filter: DialogFilter): Promise<void> {
    try {
      const path = await save({ defaultPath, filters: [filter] });
      if (path) {
        await writeTextFile(path, text, { baseDir: BaseDirectory.Document });
      }
    } catch (error) {
      // Nothing is shown to the user; the console keeps the cause.
      console.error('Failed to export results:', error);
    }
  }
}
