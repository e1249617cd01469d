import { ENTRIES_PER_STEP, StateRecordWriter } from './state-record-writer';

const entries = (count: number, tag = 'e') =>
  Array.from({ length: count }, (_, i) => ({ uri: `${tag}${i}`, valid: i % 2 === 0 }));

describe('StateRecordWriter', () => {
  it.each<[string, Record<string, unknown>]>([
    ['an empty record', {}],
    ['the default page state', { results: [], isCheckRunning: false, proxyInput: '' }],
    ['texts that need escaping', { proxyInput: 'a"b\\c\n\u2028\u{1F1E9}', list: ['"', '\\'] }],
    ['members without a JSON form', { gone: undefined, fn: () => 1, kept: null }],
    ['holes and undefined inside lists', { list: [1, , undefined, () => 2, { a: undefined }] }],
    ['nested records and numbers', { stats: { avScore: 0.07, rate: '66.67' }, n: -0 }],
    ['a list longer than one step', { results: entries(ENTRIES_PER_STEP * 2 + 7) }],
  ])('writes %s as JSON.stringify does', (_name, state) => {
    expect(new StateRecordWriter().text(state)).toBe(JSON.stringify(state));
  });

  it('serialises a long list a step at a time and then gives the same text', () => {
    const writer = new StateRecordWriter();
    const state = { results: entries(ENTRIES_PER_STEP * 2 + 1), proxyList: entries(3, 'p') };
    const stringify = vi.spyOn(JSON, 'stringify');
    // A deadline already passed still lets every call make one step.
    expect(writer.prepare(state, -Infinity)).toBe(false);
    expect(writer.prepare(state, -Infinity)).toBe(false);
    expect(writer.prepare(state, -Infinity)).toBe(false);
    expect(writer.prepare(state, -Infinity)).toBe(true);
    stringify.mockRestore();
    expect(writer.text(state)).toBe(JSON.stringify(state));
  });

  it('keeps a list text while the list stays and drops it when the list is replaced', () => {
    const writer = new StateRecordWriter();
    const results = entries(4);
    writer.text({ results, proxyInput: 'a' });
    const stringify = vi.spyOn(JSON, 'stringify');
    const again = writer.text({ results, proxyInput: 'ab' });
    expect(stringify.mock.calls.some(([value]) => value === results)).toBe(false);
    stringify.mockRestore();
    expect(again).toBe(JSON.stringify({ results, proxyInput: 'ab' }));
    const replaced = entries(2, 'r');
    expect(writer.text({ results: replaced, proxyInput: 'ab' })).toBe(
      JSON.stringify({ results: replaced, proxyInput: 'ab' }),
    );
  });

  it('starts a list over when it is replaced half way through', () => {
    const writer = new StateRecordWriter();
    writer.prepare({ results: entries(ENTRIES_PER_STEP * 3) }, -Infinity);
    const replaced = { results: entries(ENTRIES_PER_STEP + 1, 'new') };
    expect(writer.text(replaced)).toBe(JSON.stringify(replaced));
  });
});
