import { ParsedProxy, ProxyProtocol } from '../proxy.model';

export const PROXY_INPUT_PLACEHOLDER = [
  'Paste proxy list in the following formats:',
  '\u2022 {host}:{port}:{username}:{password}',
  '\u2022 {host}:{port}@{username}:{password}',
  '\u2022 http://{username}:{password}@{host}:{port}',
].join('\n');

// Without the `u` flag JavaScript gives \w and \d their ASCII meaning and `.` excludes exactly
// LF, CR, U+2028 and U+2029, which is what these forms rely on.
const HOST_PORT_USER_PASS = /^([\w.-]+):(\d+):([\w.-]+):(.*[^:])$/;
const HOST_PORT_AT_USER_PASS = /^([\w.-]+):(\d+)@([\w.-]+):(.*[^:])$/;
const URL_WITH_CREDENTIALS = /^(\w+):\/\/([\w.-]+):(.*[^:])@([\w.-]+):(\d+)$/;
const HOST_PORT = /^([\w.-]+):(\d+)$/;
const URL_WITHOUT_CREDENTIALS = /^(\w+):\/\/([\w.-]+):(\d+)$/;

/** Percent-decodes a line; a line whose escapes do not decode is kept as it stands. */
function percentDecode(text: string): string {
  if (!text.includes('%')) {
    return text;
  }
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** The text sent for one trimmed and decoded line, or null when it matches no form. */
function proxyForLine(line: string, protocol: ProxyProtocol): string | null {
  if (protocol !== 'socks5') {
    // Every form is sent as it stands: only whether one matches counts.
    const matches =
      HOST_PORT_USER_PASS.test(line) ||
      HOST_PORT_AT_USER_PASS.test(line) ||
      URL_WITH_CREDENTIALS.test(line) ||
      HOST_PORT.test(line) ||
      URL_WITHOUT_CREDENTIALS.test(line);
    return matches ? line : null;
  }
  const credentialForm = HOST_PORT_USER_PASS.exec(line) ?? HOST_PORT_AT_USER_PASS.exec(line);
  if (credentialForm) {
    const [, host, port, username, password] = credentialForm;
    return `socks5://${username}:${password}@${host}:${port}`;
  }
  if (URL_WITH_CREDENTIALS.test(line)) {
    return line;
  }
  const hostPort = HOST_PORT.exec(line);
  if (hostPort) {
    return `socks5://${hostPort[1]}:${hostPort[2]}`;
  }
  // A proxy URL without credentials carries its own scheme and goes out unchanged.
  if (URL_WITHOUT_CREDENTIALS.test(line)) {
    return line;
  }
  return null;
}

/**
 * Parses the text area's content: one candidate per line feed, each trimmed and percent-decoded,
 * kept when it matches one of the accepted forms. Input order and duplicates are kept.
 */
export function parseProxyList(text: string, protocol: ProxyProtocol = 'http'): ParsedProxy[] {
  if (!text) {
    return [];
  }
  const parsed: ParsedProxy[] = [];
  for (const piece of text.split('\n')) {
    const line = percentDecode(piece.trim());
    if (!line) {
      continue;
    }
    const proxy = proxyForLine(line, protocol);
    if (proxy !== null) {
      parsed.push({ proxy, isValid: true });
    }
  }
  return parsed;
}
