import { ProxyProtocol } from '../proxy.model';
import { parseProxyList, PROXY_INPUT_PLACEHOLDER } from './proxy-parser';

const sent = (text: string, protocol?: ProxyProtocol) =>
  parseProxyList(text, protocol).map((item) => item.proxy);

describe('parseProxyList', () => {
  // [line, under http and https, under socks5]; null: dropped.
  const lines: [string, string | null, string | null][] = [
    ['host:8080', 'host:8080', 'socks5://host:8080'],
    ['1.2.3.4:3128:user:pass', '1.2.3.4:3128:user:pass', 'socks5://user:pass@1.2.3.4:3128'],
    ['1.2.3.4:3128@user:pass', '1.2.3.4:3128@user:pass', 'socks5://user:pass@1.2.3.4:3128'],
    ['http://user:pass@host:80', 'http://user:pass@host:80', 'http://user:pass@host:80'],
    [
      'socks4://u:p@host.example:1080',
      'socks4://u:p@host.example:1080',
      'socks4://u:p@host.example:1080',
    ],
    ['SOCKS5://u:p@h:1', 'SOCKS5://u:p@h:1', 'SOCKS5://u:p@h:1'],
    // URLs without credentials go out unchanged under every protocol.
    ['socks5://host:1080', 'socks5://host:1080', 'socks5://host:1080'],
    ['http://host:8080', 'http://host:8080', 'http://host:8080'],
    ['host:80:user:', null, null],
    ['host:80:user:pass:', null, null],
    ['host:80:user:pa:ss', 'host:80:user:pa:ss', 'socks5://user:pa:ss@host:80'],
    ['host:80:user:p@ss word', 'host:80:user:p@ss word', 'socks5://user:p@ss word@host:80'],
    ['host:80:user:p%40ss', 'host:80:user:p@ss', 'socks5://user:p@ss@host:80'],
    ['host%3A8080', 'host:8080', 'socks5://host:8080'],
    ['host:80:user:a+b', 'host:80:user:a+b', 'socks5://user:a+b@host:80'],
    ['  host:8080\t', 'host:8080', 'socks5://host:8080'],
    ['\u00a0\ufeffhost:8080\u2028', 'host:8080', 'socks5://host:8080'],
    ['%20host:8080', null, null],
    ['ho st:8080', null, null],
    ['host :8080', null, null],
    ['hôst:8080', null, null],
    ['host:99999', 'host:99999', 'socks5://host:99999'],
    ['host:port', null, null],
    ['host', null, null],
    ['http://host', null, null],
    ['HOST:1', 'HOST:1', 'socks5://HOST:1'],
    // A malformed escape leaves the line undecoded; it is still matched as typed.
    ['host:80:user:100%', 'host:80:user:100%', 'socks5://user:100%@host:80'],
    ['host:80:user:%E0%A4%A', 'host:80:user:%E0%A4%A', 'socks5://user:%E0%A4%A@host:80'],
    ['ho%zzst:80', null, null],
  ];

  it.each(lines)('%j', (line, web, socks) => {
    for (const protocol of ['http', 'https'] as const) {
      expect(sent(line, protocol)).toEqual(web === null ? [] : [web]);
    }
    expect(sent(line, 'socks5')).toEqual(socks === null ? [] : [socks]);
  });

  it('defaults to http and marks every item valid', () => {
    expect(parseProxyList('host:1\nhost:2')).toEqual([
      { proxy: 'host:1', isValid: true },
      { proxy: 'host:2', isValid: true },
    ]);
  });

  it.each([
    ['empty text', '', []],
    ['blank lines skipped', '\n  \n\t\n', []],
    ['CR LF like LF', 'a:1\r\nb:2\r\n', ['a:1', 'b:2']],
    ['CR alone is one line', 'a:1\rb:2', []],
    ['order and duplicates kept', 'b:2\na:1\nb:2', ['b:2', 'a:1', 'b:2']],
    [
      'bad lines do not stop the parse',
      'a:1\n%\nnot a proxy\nb:2:u:100%zz\nc:3',
      ['a:1', 'b:2:u:100%zz', 'c:3'],
    ],
  ])('%s', (_, text, expected) => {
    expect(sent(text)).toEqual(expected);
  });

  it('handles a large list in one pass', () => {
    const text = Array.from(
      { length: 50_000 },
      (_, i) => `10.0.${i >> 8}.${i & 255}:8080:user${i}:pw`,
    ).join('\n');
    const parsed = parseProxyList(text, 'socks5');
    expect(parsed).toHaveLength(50_000);
    expect(parsed[49_999].proxy).toBe('socks5://user49999:pw@10.0.195.79:8080');
  });

  it('has the four-line placeholder', () => {
    expect(PROXY_INPUT_PLACEHOLDER.split('\n')).toEqual([
      'Paste proxy list in the following formats:',
      '\u2022 {host}:{port}:{username}:{password}',
      '\u2022 {host}:{port}@{username}:{password}',
      '\u2022 http://{username}:{password}@{host}:{port}',
    ]);
  });
});
