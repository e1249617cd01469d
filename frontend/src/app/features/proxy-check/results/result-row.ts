import { ProxyInfo, resultOf } from '../proxy.model';
import {
  RowStatus,
  capitalizeWords,
  countryCodeToFlagEmoji,
  formatScore,
  qualityClass,
  rowStatus,
} from './proxy-stats';

/** The texts of one result row. */
export interface ResultRow {
  proxy: string;
  status: RowStatus;
  country: string;
  ip: string;
  quality: string;
  risk: string;
  tone: 'low' | 'medium' | 'high' | null;
}

const NO_SCORE = '\u2014-';

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function countryText(code: string | null): string {
  if (!code) {
    return '';
  }
  const flag = countryCodeToFlagEmoji(code);
  return flag ? `${flag} ${code}` : code;
}

/**
 * The texts of one entry's row. Every field is read by its type, so that any JSON value in
 * any place (from the service, a proxy forging its answer, or the stored page state) draws a
 * row: a field of the wrong type shows as a missing one.
 */
export function resultRow(entry: ProxyInfo): ResultRow {
  const res = resultOf(entry);
  const quality = text(res?.quality);
  const score = res?.score;
  return {
    proxy: text((entry as { uri?: unknown } | null)?.uri) ?? '',
    status: rowStatus(entry),
    country: countryText(text(res?.countryCode)),
    ip: text(res?.ip) ?? '--',
    quality: quality !== null ? capitalizeWords(quality) : '--',
    risk: typeof score === 'number' ? formatScore(score) : NO_SCORE,
    tone: qualityClass(quality),
  };
}
