import { ProxyInfo } from '../proxy.model';
import { ResultRow, resultRow } from './result-row';

const NO_SCORE = '\u2014-';
const UNCHECKED: Partial<ResultRow> = {
  status: 'Error',
  country: '',
  ip: '--',
  quality: '--',
  risk: NO_SCORE,
};

// Entries as JSON can bring them: from the service, a proxy forging its answer, or the cache.
const parse = (json: string) => JSON.parse(json) as ProxyInfo;
const checked = (res: object) =>
  parse(JSON.stringify({ uri: 'h:1', valid: true, res: { error: false, ...res } }));

describe('resultRow', () => {
  it.each<[string, ProxyInfo, Partial<ResultRow>]>([
    ['null', parse('null'), { proxy: '', ...UNCHECKED, tone: null }],
    ['a number', parse('5'), { proxy: '', ...UNCHECKED }],
    ['a text', parse('"h:1"'), { proxy: '', ...UNCHECKED }],
    ['a list', parse('[{"uri":"h:1"}]'), { proxy: '', ...UNCHECKED }],
    ['a result that is text', parse('{"uri":"h:1","res":"ok"}'), { proxy: 'h:1', ...UNCHECKED }],
    ['a result that is null', parse('{"uri":"h:1","res":null}'), { proxy: 'h:1', ...UNCHECKED }],
    [
      'a uri that is an object which cannot become text',
      parse('{"uri":{"toString":1,"valueOf":1},"res":null}'),
      { proxy: '', status: 'Error' },
    ],
    ['a uri that is a number', parse('{"uri":8080}'), { proxy: '' }],
    [
      'a country code without a flag',
      checked({ countryCode: '\u{F0E5B}D' }),
      { proxy: 'h:1', status: 'OK', country: '\u{F0E5B}D' },
    ],
    ['a country code that is a number', checked({ countryCode: 49 }), { country: '' }],
    [
      'fields of the wrong types',
      checked({ ip: 1234, quality: { toString: 1 }, score: '0.5', ipLeakingError: 'yes' }),
      { status: 'OK', ip: '--', quality: '--', risk: NO_SCORE, tone: null },
    ],
    ['a tiny score', checked({ score: 1e-9 }), { risk: '0.00000010000000000000001%' }],
    ['a huge score', checked({ score: 1e300 }), { risk: `1${'0'.repeat(302)}%` }],
    [
      'every field good',
      checked({ countryCode: 'de', ip: '5.6.7.8', quality: 'not detected', score: 0.07 }),
      {
        proxy: 'h:1',
        status: 'OK',
        country: '\u{1F1E9}\u{1F1EA} de',
        ip: '5.6.7.8',
        quality: 'Not Detected',
        risk: '7.000000000000001%',
        tone: 'low',
      },
    ],
  ])('draws %s', (_name, entry, expected) => {
    expect(resultRow(entry)).toMatchObject(expected);
  });
});
