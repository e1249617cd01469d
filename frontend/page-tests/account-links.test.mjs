// Page tests of links that arrive while an account road is under way: a link that opens
// another screen closes the account page's confirmation with it, and an account signed up
// and verified while another is signed in leaves nothing of the other's session behind.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { closeBrowser, withRig } from './harness/index.mjs';
import { SIGNED_IN } from './harness/proxy-page.mjs';

after(closeBrowser);

const stored = (rig, key) => rig.page.evaluate((k) => localStorage.getItem(k), key);
const requestsTo = (rig, key) => rig.service.requests.filter((r) => r.key === key);

test('a link that opens another screen closes the delete confirmation; nothing is deleted', async () => {
  const routes = { 'DELETE /api/auth/account/u1': () => ({ status: 200, json: {} }) };
  await withRig({ storage: SIGNED_IN, routes }, async (rig) => {
    await rig.goto('/main/account');
    const page = rig.page;
    await page.getByRole('button', { name: 'Show account actions' }).click();
    await page.getByRole('button', { name: 'Delete Account' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete Account' });
    await dialog.waitFor();

    await rig.emit('deep-link:received', { url: 'kestrilo://main/faq' });
    await rig.waitForPath('/main/faq');
    await page.locator('app-faq .faq-item').first().waitFor();
    await dialog.waitFor({ state: 'detached', timeout: 10_000 });
    assert.equal(await page.locator('app-modal-container .modal-overlay').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Delete', exact: true }).count(), 0);

    // The account page again: the dialog does not come back, and no deletion was sent.
    await rig.emit('deep-link:received', { url: 'kestrilo://main/account' });
    await rig.waitForPath('/main/account');
    await page.locator('app-account-details').waitFor();
    assert.equal(await page.locator('app-modal-container .modal-overlay').count(), 0);
    assert.deepEqual(requestsTo(rig, 'DELETE /api/auth/account/u1'), []);
    assert.equal(await stored(rig, 'ov_access_token'), 'token-1');
    await page.waitForTimeout(300); // icons
    await rig.screenshot('account-after-link-closed-dialog');
  });
});

test('signing up and verifying a second account while signed in ends the first session', async () => {
  const FIRST = JSON.parse(SIGNED_IN.ov_user);
  const SECOND = { id: 'u2', email: 'second@example.com', createAt: '2026-02-01T00:00:00Z' };
  let secondExpired = false;
  const bearer = (request) => request.headers().authorization ?? '';
  const routes = {
    'GET /api/auth/user': (request) => {
      const token = bearer(request);
      if (token === 'Bearer token-1' || token === 'Bearer token-1-renewed') {
        return { status: 200, json: FIRST };
      }
      if (token === 'Bearer second-token' && !secondExpired) return { status: 200, json: SECOND };
      return { status: 401, json: { msg: 'Unauthorized' } };
    },
    'POST /api/auth/signup': () => ({ status: 200, json: { success: true } }),
    'POST /api/auth/verify': () => ({
      status: 200,
      json: { success: true, accessToken: 'second-token' },
    }),
    // The first account's refresh token, were it still kept, would renew the first account.
    'POST /api/auth/refresh': (request) =>
      request.postDataJSON().refreshToken === 'refresh-1'
        ? { status: 200, json: { accessToken: 'token-1-renewed', refreshToken: 'refresh-1b' } }
        : { status: 401, json: { msg: 'Unauthorized' } },
  };
  await withRig({ storage: SIGNED_IN, routes }, async (rig) => {
    await rig.goto('/');
    await rig.waitForPath('/main', 15_000);
    const page = rig.page;

    await rig.emit('deep-link:received', { url: 'kestrilo://signup' });
    await rig.waitForPath('/signup');
    await page.fill('#signup-email', SECOND.email);
    await page.fill('app-password-input input', 'secret12');
    await page.locator('app-checkbox .box').click();
    await page.getByRole('button', { name: 'Sign Up' }).click();
    await page.getByText('Check your email!').waitFor();
    await page.fill('#verification-code', '123456');
    await page.getByRole('button', { name: 'Verify Code' }).click();
    await rig.waitForPath('/main');
    await page.locator('app-main textarea').waitFor();

    // The first session was logged out with its own token, and nothing of it is kept.
    assert.deepEqual(
      requestsTo(rig, 'POST /api/auth/logout').map((r) => r.headers.authorization),
      ['Bearer token-1'],
    );
    assert.equal(await stored(rig, 'ov_access_token'), 'second-token');
    assert.equal(await stored(rig, 'ov_token'), 'second-token');
    assert.equal(await stored(rig, 'ov_refresh_token'), null);
    assert.deepEqual(JSON.parse(await stored(rig, 'ov_user')), SECOND);

    // The second session runs out: it ends on "/login" and never becomes the first account's.
    secondExpired = true;
    await rig.emit('deep-link:received', { url: 'kestrilo://main/account' });
    await rig.waitForPath('/login');
    await page.locator('app-login').waitFor();
    assert.deepEqual(requestsTo(rig, 'POST /api/auth/refresh'), []);
    assert.equal(await stored(rig, 'ov_access_token'), null);
    assert.equal(await stored(rig, 'ov_user'), null);
    await rig.screenshot('login-after-verified-session-ran-out');
  });
});
