// What the proxy page's tests share: a signed-in session, check entries as the native side
// writes them, and readers of the table and the summary cards.

export const SIGNED_IN = {
  ov_access_token: 'token-1',
  ov_token: 'token-1',
  ov_refresh_token: 'refresh-1',
  ov_user: JSON.stringify({
    id: 'u1',
    email: 'user@example.com',
    createAt: '2026-01-01T00:00:00Z',
  }),
};

/** A check's answer for one line as the native side writes it: keys in ascending order. */
export function entry(uri, res) {
  const [host, port] = uri.split(':');
  const info = { host, port, session_id: '1', type: 'http', uri, valid: true };
  if (res)
    info.res = {
      ipLeakingError: false,
      proxyUrl: `http_${host}:${port}`,
      sessionId: '1',
      error: false,
      ...res,
    };
  return { ...info };
}

/**
 * A finished check whose cells hold words that must not break ("Leaking", "Not Detected")
 * beside texts longer than their cells (an IPv6 address, a long URI, a long score).
 */
export const WORDY_RESULTS = [
  entry('10.0.0.1:8080', {
    ip: '5.6.7.8',
    countryCode: 'DE',
    quality: 'not detected',
    score: 0.07,
    ipLeakingError: true,
  }),
  entry('10.0.0.2:3128', {
    ip: '2001:0db8:85a3:0000:0000:8a2e:0370:7334',
    countryCode: 'US',
    quality: 'medium',
    score: 0.5,
  }),
  {
    ...entry('10.0.0.3:1080', { error: true }),
    uri: 'http://someone:a-rather-long-password@proxy-gateway.example.com:31280',
  },
  entry('10.0.0.4:80', { ip: '9.9.9.9', countryCode: 'NL', quality: 'high', score: 0.29 }),
];

/** The texts of the drawn result rows, cell by cell. */
export const rowTexts = (rig) =>
  rig.page.$$eval('app-result-table .row.body', (rows) =>
    rows.map((row) => Array.from(row.children, (cell) => cell.textContent.trim())),
  );

/** The summary cards, each as its title and its value. */
export const cardTexts = (rig) =>
  rig.page.$$eval('.card', (cards) =>
    cards.map((card) => Array.from(card.children, (part) => part.textContent.trim())),
  );
