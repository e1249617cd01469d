import { TestBed } from '@angular/core/testing';

import { FakeShellBridge } from '../../../shell/testing/fake-bridge';
import { ProxyInfo } from '../proxy.model';
import { DataExportService } from './data-export.service';

// Entries as the native check writes them: keys in ascending order.
const checked: ProxyInfo = {
  host: '1.2.3.4',
  password: 'p"w',
  port: '3128',
  res: {
    city: 'Berlin',
    country: 'Germany',
    countryCode: 'DE',
    error: false,
    ip: '5.6.7.8',
    ipLeakingError: false,
    proxyUrl: 'http_1.2.3.4:3128',
    quality: 'high',
    score: 0.07,
    sessionId: '42',
    timezone: 'Europe/Berlin',
  },
  session_id: '42',
  type: 'http',
  uri: '1.2.3.4:3128:user:p"w',
  username: 'user',
  valid: true,
};
const unchecked: ProxyInfo = {
  host: 'h',
  port: '1',
  session_id: '9',
  type: 'http',
  uri: 'h:1',
  valid: true,
};
const failed: ProxyInfo = {
  ...unchecked,
  res: { error: true, ipLeakingError: false, proxyUrl: 'http_h:1', sessionId: '9' },
};

describe('DataExportService', () => {
  let fake: FakeShellBridge;
  let exporter: DataExportService;
  let chosenPath: string | null;

  beforeEach(() => {
    chosenPath = '/home/u/out.file';
    fake = new FakeShellBridge()
      .on('plugin:dialog|save', () => chosenPath)
      .on('plugin:fs|write_text_file', () => null)
      .install();
    exporter = TestBed.inject(DataExportService);
  });
  afterEach(() => fake.uninstall());

  const writes = () => fake.calls.filter((call) => call.cmd === 'plugin:fs|write_text_file');

  it('flattens entries in a fixed key order without credentials or ids', () => {
    const records = exporter.normalizeProxies([checked, unchecked, failed]);
    for (const record of records) {
      expect(Object.keys(record)).toEqual([
        'port',
        'type',
        'uri',
        'valid',
        'ip',
        'ipLeakingError',
        'quality',
        'score',
      ]);
    }
    expect(records[0]).toEqual({
      port: '3128',
      type: 'http',
      uri: '1.2.3.4:3128:user:p"w',
      valid: true,
      ip: '5.6.7.8',
      ipLeakingError: false,
      quality: 'high',
      score: 0.07,
    });
    expect(records[1]).toMatchObject({
      ip: null,
      ipLeakingError: null,
      quality: null,
      score: null,
    });
    expect(records[2]).toMatchObject({
      ip: null,
      ipLeakingError: false,
      quality: null,
      score: null,
    });
  });

  it('writes CSV with a bare header, quoted values and doubled inner quotes', () => {
    const csv = exporter.convertToCsv(exporter.normalizeProxies([checked, unchecked]));
    expect(csv).toBe(
      [
        'port,type,uri,valid,ip,ipLeakingError,quality,score',
        '"3128","http","1.2.3.4:3128:user:p""w","true","5.6.7.8","false","high","0.07"',
        '"1","http","h:1","true","","","",""',
      ].join('\n'),
    );
    expect(exporter.convertToCsv([])).toBe('');
    expect(exporter.convertToCsv(null)).toBe('');
  });

  it('writes every number as the digits of its shortest form, never with an exponent', () => {
    const record = { n: 3, big: 1e21, huge: 1.5e300, small: 1e-7, tiny: 5e-324, neg: -2.5e-8 };
    expect(exporter.convertToCsv([record])).toBe(
      [
        'n,big,huge,small,tiny,neg',
        [
          '3',
          `1${'0'.repeat(21)}`,
          `15${'0'.repeat(299)}`,
          '0.0000001',
          `0.${'0'.repeat(323)}5`,
          '-0.000000025',
        ]
          .map((value) => `"${value}"`)
          .join(','),
      ].join('\n'),
    );
  });

  it('exports every entry, whatever JSON value it is', async () => {
    const hostile = JSON.parse(
      '[null, 5, "h:1", [1], {"uri": "a:1", "res": "ok"}, {"uri": "b:2", "res": {"score": 1e-7}}]',
    ) as ProxyInfo[];
    const records = exporter.normalizeProxies(hostile);
    const noResult = { ip: null, ipLeakingError: null, quality: null, score: null };
    expect(records).toEqual([
      noResult,
      noResult,
      noResult,
      noResult,
      { uri: 'a:1', ...noResult },
      { uri: 'b:2', ...noResult, score: 1e-7 },
    ]);
    expect(exporter.convertToCsv(records).split('\n')).toEqual([
      'ip,ipLeakingError,quality,score',
      ...Array.from({ length: 5 }, () => '"","","",""'),
      '"","","","0.0000001"',
    ]);
    await exporter.downloadJson(hostile);
    await exporter.downloadCsv(hostile);
    expect(writes()).toHaveLength(2);
  });

  it('saves JSON through the save dialog', async () => {
    await exporter.downloadJson([checked]);
    expect(fake.calls[0]).toEqual({
      cmd: 'plugin:dialog|save',
      args: { defaultPath: 'proxies.json', filters: [{ name: 'JSON', extensions: ['json'] }] },
    });
    const [write] = writes();
    expect(write.args['path']).toBe('/home/u/out.file');
    expect(write.args['baseDir']).toBe('Document');
    const text = write.args['contents'] as string;
    expect(text).toBe(JSON.stringify(exporter.normalizeProxies([checked]), null, 2));
    expect(text).toContain('\n    "score": 0.07\n');
    expect(text.endsWith('\n')).toBe(false);
  });

  it('saves CSV, and an empty list as an empty array or an empty file', async () => {
    await exporter.downloadCsv([]);
    await exporter.downloadJson([]);
    expect(fake.calls[0].args).toEqual({
      defaultPath: 'proxies.csv',
      filters: [{ name: 'CSV', extensions: ['csv'] }],
    });
    expect(writes().map((call) => call.args['contents'])).toEqual(['', '[]']);
  });

  it('writes nothing when the dialog is cancelled or fails', async () => {
    chosenPath = null;
    await exporter.downloadJson([checked]);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.on('plugin:dialog|save', () => Promise.reject('dialog broke'));
    await exporter.downloadCsv([checked]);
    expect(writes()).toEqual([]);
    expect(errors).toHaveBeenCalledWith('Failed to export results:', 'dialog broke');
    errors.mockRestore();
  });
});
