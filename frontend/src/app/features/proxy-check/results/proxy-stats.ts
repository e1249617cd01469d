import { fixedTwoDecimals, shortestDecimal } from '../decimal-text';
import { ProxyInfo, ProxyStatistics, QualityLevel, resultOf } from '../proxy.model';

export function initialProxyStatistics(): ProxyStatistics {
  return { avsuccRate: null, avQualityLevel: 'none', avScore: 0 };
}

/** An entry counts as failed when it was not checked or its query failed. */
export function isFailedEntry(entry: unknown): boolean {
  const res = resultOf(entry);
  return !res || res.error === true;
}

function scoresOf(results: readonly ProxyInfo[]): number[] {
  const scores: number[] = [];
  for (const entry of results) {
    const score = resultOf(entry)?.score;
    if (typeof score === 'number') {
      scores.push(score);
    }
  }
  return scores;
}

/** Share of entries that were checked successfully, in per cent with two decimals. */
export function calculateSuccessRate(results: readonly ProxyInfo[]): string {
  if (results.length === 0) {
    return (0).toFixed(2);
  }
  const succeeded = results.filter((entry) => !isFailedEntry(entry) && entry.valid === true).length;
  return ((succeeded / results.length) * 100).toFixed(2);
}

/** Mean of the risk scores present; 0 when no entry has one. */
export function calculateAverageScore(results: readonly ProxyInfo[]): number {
  const scores = scoresOf(results);
  if (scores.length === 0) {
    return 0;
  }
  return scores.reduce((sum, score) => sum + score, 0) / scores.length;
}

/** Quality from the summed scores spread over every entry: a higher risk means a lower level. */
export function calculateQualityLevel(results: readonly ProxyInfo[]): QualityLevel {
  const sum = scoresOf(results).reduce((total, score) => total + score, 0);
  if (sum === 0 || results.length === 0) {
    return 'none';
  }
  const mean = sum / results.length;
  if (mean < 0.4) {
    return 'high';
  }
  return mean <= 0.85 ? 'medium' : 'low';
}

/** A score as a percentage in its shortest exact form: 0.07 gives "7.000000000000001%". */
export function formatScore(score: number): string {
  return `${shortestDecimal(score * 100)}%`;
}

/** A score as a percentage with two decimals. */
export function formatScoreFixed(score: number): string {
  return `${fixedTwoDecimals(score * 100)}%`;
}

// "A" + REGIONAL_INDICATOR_OFFSET is U+1F1E6, the regional indicator symbol letter A.
const REGIONAL_INDICATOR_OFFSET = 127397;
const LAST_CODE_POINT = 0x10ffff;

/**
 * Two-letter country code to its flag: each letter becomes its regional indicator symbol.
 * A code with a character that has no character that far above it gives no flag (empty).
 */
export function countryCodeToFlagEmoji(code: string): string {
  let flag = '';
  for (const ch of code.toUpperCase()) {
    const shifted = ch.codePointAt(0)! + REGIONAL_INDICATOR_OFFSET;
    if (shifted > LAST_CODE_POINT) {
      return '';
    }
    flag += String.fromCodePoint(shifted);
  }
  return flag;
}

/** Capitalises the first letter of every word: "not detected" gives "Not Detected". */
export function capitalizeWords(text: string): string {
  return text.replace(
    /(^|\s)(\S)/g,
    (_, space: string, first: string) => space + first.toUpperCase(),
  );
}

export type RowStatus = 'Error' | 'Leaking' | 'OK';

export function rowStatus(entry: unknown): RowStatus {
  const res = resultOf(entry);
  if (!res || res.error === true) {
    return 'Error';
  }
  return res.ipLeakingError === true ? 'Leaking' : 'OK';
}

/** Colour class of a row's quality and risk cells. */
export function qualityClass(quality: unknown): 'low' | 'medium' | 'high' | null {
  switch (quality) {
    case 'low':
    case 'none':
    case 'not detected':
      return 'low';
    case 'medium':
      return 'medium';
    case 'high':
      return 'high';
    default:
      return null;
  }
}
