import { ProxyInfo, ProxyStatistics, QualityLevel } from '../../core/models/proxy';

export function initialProxyStatistics(): ProxyStatistics {
  return { avsuccRate: null, avQualityLevel: 'none', avScore: 0 };
}

/** An entry counts as failed when it was not checked or its query failed. */
export function isFailedEntry(entry: ProxyInfo): boolean {
  return !entry.res || entry.res.error === true;
}

function scoresOf(results: readonly ProxyInfo[]): number[] {
  const scores: number[] = [];
  for (const entry of results) {
    const score = entry.res?.score;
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
  return `${score * 100}%`;
}

/** A score as a percentage with two decimals. */
export function formatScoreFixed(score: number): string {
  return `${(score * 100).toFixed(2)}%`;
}

/** Two-letter country code to its flag: each letter becomes its regional indicator symbol. */
export function countryCodeToFlagEmoji(code: string): string {
  return Array.from(code.toUpperCase(), (ch) =>
    String.fromCodePoint(ch.codePointAt(0)! + 127397),
  ).join('');
}

/** Capitalises the first letter of every word: "not detected" gives "Not Detected". */
export function capitalizeWords(text: string): string {
  return text.replace(
    /(^|\s)(\S)/g,
    (_, space: string, first: string) => space + first.toUpperCase(),
  );
}

export type RowStatus = 'Error' | 'Leaking' | 'OK';

export function rowStatus(entry: ProxyInfo): RowStatus {
  if (isFailedEntry(entry)) {
    return 'Error';
  }
  return entry.res!.ipLeakingError === true ? 'Leaking' : 'OK';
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
