import { ProxyInfo, ProxyResult } from '../proxy.model';
import {
  calculateAverageScore,
  calculateQualityLevel,
  calculateSuccessRate,
  capitalizeWords,
  countryCodeToFlagEmoji,
  formatScore,
  formatScoreFixed,
  qualityClass,
  rowStatus,
} from './proxy-stats';

function entry(res?: Partial<ProxyResult> | null, valid = true): ProxyInfo {
  const info: ProxyInfo = {
    uri: 'h:1',
    type: 'http',
    host: 'h',
    port: '1',
    valid,
    session_id: '7',
  };
  if (res) {
    info.res = {
      proxyUrl: 'http_h:1',
      ipLeakingError: false,
      sessionId: '7',
      error: false,
      ...res,
    };
  }
  return info;
}
const scored = (...scores: number[]) => scores.map((score) => entry({ score }));

describe('proxy statistics', () => {
  it.each([
    ['two of three', [entry({}), entry({}), entry({ error: true })], '66.67'],
    ['none checked', [entry(), entry(null)], '0.00'],
    ['invalid entry with a result', [entry({}, false), entry({})], '50.00'],
    ['all good', [entry({}), entry({})], '100.00'],
    [
      'one of eight',
      [entry({}), ...Array.from({ length: 7 }, () => entry({ error: true }))],
      '12.50',
    ],
    ['empty list', [], '0.00'],
  ])('success rate: %s', (_, results, rate) => {
    expect(calculateSuccessRate(results)).toBe(rate);
  });

  it.each([
    [
      '0.2 and 0.4 of four',
      [...scored(0.2, 0.4), entry({}), entry(null)],
      0.30000000000000004,
      'high',
    ],
    ['0.9 and 0.9 of two', scored(0.9, 0.9), 0.9, 'low'],
    ['mean exactly 0.4', scored(0.4), 0.4, 'medium'],
    ['mean exactly 0.85', scored(0.85), 0.85, 'medium'],
    ['just above 0.85', scored(0.86), 0.86, 'low'],
    ['all zero', scored(0, 0), 0, 'none'],
    ['no scores', [entry({}), entry(null)], 0, 'none'],
    ['empty', [], 0, 'none'],
  ])('score and level: %s', (_, results, average, level) => {
    expect(calculateAverageScore(results)).toBeCloseTo(average, 12);
    expect(calculateQualityLevel(results)).toBe(level);
  });

  it('averages over scored entries but levels over all entries', () => {
    const results = [...scored(0.6, 0.6), entry({}), entry({})];
    expect(calculateAverageScore(results)).toBeCloseTo(0.6, 12);
    expect(calculateQualityLevel(results)).toBe('high'); // 1.2 / 4 = 0.3
  });

  it.each([
    [0.5, '50%', '50.00%'],
    [0.07, '7.000000000000001%', '7.00%'],
    [0.29, '28.999999999999996%', '29.00%'],
    [1, '100%', '100.00%'],
    [0, '0%', '0.00%'],
    [0.3, '30%', '30.00%'],
    [0.00125, '0.125%', '0.13%'],
  ])('score %d shows as %s and %s', (score, exact, fixed) => {
    expect(formatScore(score)).toBe(exact);
    expect(formatScoreFixed(score)).toBe(fixed);
  });

  it.each([
    // The shortest form of score x 100, written out in digits however large or small.
    [1.5e-9, '0.00000015%', '0.00%'],
    [1e-9, '0.00000010000000000000001%', '0.00%'],
    [5e-324, `0.${'0'.repeat(321)}494%`, '0.00%'],
    [1e19, '1000000000000000000000%', '1000000000000000000000.00%'],
    [1.5e25, '1500000000000000200000000000%', '1500000000000000157370286080.00%'],
    [-1e20, '-10000000000000000000000%', '-10000000000000000000000.00%'],
  ])('score %d shows in digits as %s and %s', (score, exact, fixed) => {
    expect(formatScore(score)).toBe(exact);
    expect(formatScoreFixed(score)).toBe(fixed);
  });

  it.each([
    ['de', '\u{1F1E9}\u{1F1EA}'],
    ['US', '\u{1F1FA}\u{1F1F8}'],
    ['a', '\u{1F1E6}'],
    ['', ''],
    // The last character that still has a character 127397 above it, and the first that has none.
    ['\u{F0E5A}', '\u{10FFFF}'],
    ['\u{F0E5B}', ''],
    ['D\u{10FFFF}', ''],
    ['\u{FFFFF}', ''],
  ])('flag of %j', (code, flag) => {
    expect(countryCodeToFlagEmoji(code)).toBe(flag);
  });

  it('counts an entry that is not an object, or whose result is not one, as unchecked', () => {
    const hostile = [null, 5, 'h:1', true, [], {}, { res: null }, { res: 'ok' }, { res: [1] }];
    const results = [...hostile, ...scored(0.4)] as unknown as ProxyInfo[];
    expect(calculateSuccessRate(results)).toBe('10.00');
    expect(calculateAverageScore(results)).toBe(0.4);
    expect(calculateQualityLevel(results)).toBe('high');
    expect(results.map(rowStatus)).toEqual([...hostile.map(() => 'Error'), 'OK']);
  });

  it.each([
    [entry(null), 'Error'],
    [entry({ error: true, ipLeakingError: true }), 'Error'],
    [entry({ ipLeakingError: true }), 'Leaking'],
    [entry({}), 'OK'],
  ])('row status %#', (info, status) => {
    expect(rowStatus(info)).toBe(status);
  });

  it.each([
    ['low', 'low'],
    ['none', 'low'],
    ['not detected', 'low'],
    ['medium', 'medium'],
    ['high', 'high'],
    ['High', null],
    [undefined, null],
  ])('quality %j colours as %j', (quality, cls) => {
    expect(qualityClass(quality)).toBe(cls);
  });

  it.each([
    ['none', 'None'],
    ['not detected', 'Not Detected'],
    ['', ''],
  ])('capitalises %j', (text, shown) => {
    expect(capitalizeWords(text)).toBe(shown);
  });
});
