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
