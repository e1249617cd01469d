// Page tests of the start-up, the update screen, deep links and the frame.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { DIST, closeBrowser, withRig } from './harness/index.mjs';

after(closeBrowser);

const TOKEN = { ov_access_token: 'token-1', ov_token: 'token-1', ov_refresh_token: 'refresh-1' };

test('the frame is in document order and paints dark before the stylesheet arrives', async () => {
  const html = await readFile(join(DIST, 'index.html'), 'utf8');
  const order = [
    '<!doctype html>',
    '<html lang="en">',
    '<meta charset="utf-8"',
    '<base href="/"',
    '<meta name="viewport" content="width=device-width, initial-scale=1"',
    '<style',
    'media="print" onload="this.media=\'all\'"',
    '<noscript><link rel="stylesheet"',
    '<app-root></app-root>',
    '<link rel="modulepreload"',
    '<script src="polyfills-',
    '<script src="main-',
  ].map((needle) => html.indexOf(needle));
  assert.ok(
    order.every((at) => at >= 0),
    `frame pieces missing: ${order}`,
  );
  assert.deepEqual(
    [...order].sort((a, b) => a - b),
    order,
    'frame pieces out of order',
  );

  await withRig({}, async (rig) => {
    // Hold the stylesheet back for good: what shows is the inline style alone.
    await rig.page.route(/\/styles-[A-Za-z0-9]+\.css$/, () => undefined);
    await rig.goto('/');
    const paint = await rig.page.evaluate(() => ({
      background: getComputedStyle(document.body).backgroundColor,
      margin: getComputedStyle(document.body).margin,
      token: getComputedStyle(document.documentElement).getPropertyValue('--cta-success').trim(),
      font: getComputedStyle(document.body).fontFamily,
      stylesheetApplied: [...document.styleSheets].some(
        (s) => s.href?.includes('/styles-') && s.media.mediaText === 'all',
      ),
    }));
    assert.equal(paint.background, 'rgb(19, 19, 19)');
    assert.equal(paint.margin, '0px');
    assert.equal(paint.token, '#58f599');
    assert.match(paint.font, /^Inter,/);
    assert.equal(paint.stylesheetApplied, false);
    await rig.screenshot('first-paint-without-stylesheet');
  });
});

test('without a token the start screen shows, then sends the user to sign-up', async () => {
  await withRig({}, async (rig) => {
    const started = Date.now();
    await rig.goto('/');
    await rig.waitForPath('/splash');
    await rig.page.locator('app-splash .splash.ready .brand.shown img[alt="Orvalis"]').waitFor();
    assert.equal(await rig.page.locator('app-splash .brand-title').textContent(), 'Orvalis');
    await rig.page.waitForTimeout(400);
    await rig.screenshot('splash');
    await rig.waitForPath('/signup');
    assert.ok(Date.now() - started >= 1_500, 'the start screen waits 1,500 ms');
    await rig.page.locator('app-signup').waitFor();
    const calls = await rig.nativeCalls();
    assert.deepEqual(
      calls.filter((c) => !c.cmd.startsWith('plugin:event')).map((c) => c.cmd),
      ['consume_pending_deep_link'],
    );
    const configRequest = rig.service.requests.find((r) => r.key === 'GET /v1/desktop-config.json');
    const params = new URL(configRequest.url).searchParams;
    assert.deepEqual([...params.keys()], ['channel', 'platform', 'appVersion', 'installationId']);
    assert.equal(configRequest.headers.authorization, undefined);
  });
});

test('an unsupported version shows only the update screen', async () => {
  const routes = {
    'GET /v1/desktop-config.json': () => ({
      status: 200,
      json: { schemaVersion: '1.0', minSupportedAppVersion: '1.5.0' },
    }),
  };
  await withRig({ routes, native: { update: null } }, async (rig) => {
    await rig.goto('/');
    const card = rig.page.locator('app-force-update [role="alertdialog"]');
    await card.waitFor();
    assert.equal(await rig.page.locator('router-outlet').count(), 0);
    assert.equal(await rig.page.locator('app-splash, app-modal-container').count(), 0);
    assert.equal(await card.locator('h2').textContent(), 'Update required');
    assert.deepEqual(await card.locator('.chip').allTextContents(), ['1.4.0', '1.5.0']);
    await rig.page.waitForTimeout(300); // fonts and icons
    await rig.screenshot('force-update');

    // No update in the feed: the download page opens and "Update now" is back.
    await card.getByRole('button', { name: 'Update now' }).click();
    await rig.page.waitForFunction(() =>
      window.__fakeNative.calls.some((c) => c.cmd === 'plugin:opener|open_url'),
    );
    await card.getByRole('button', { name: 'Update now' }).waitFor();
    // The router kept going without an outlet and rests on the start screen.
    await rig.page.waitForTimeout(1_700);
    assert.equal(rig.path(), '/splash');
  });
});

test('a failed update offers the manual download', async () => {
  const routes = {
    'GET /v1/desktop-config.json': () => ({
      status: 200,
      json: { schemaVersion: '1.0', minSupportedAppVersion: '9.0.0' },
    }),
  };
  const native = {
    update: { rid: 7, currentVersion: '1.4.0', version: '9.0.0' },
    failCommands: ['plugin:updater|download_and_install'],
  };
  await withRig({ routes, native }, async (rig) => {
    await rig.goto('/');
    await rig.page.getByRole('button', { name: 'Update now' }).click();
    await rig.page.getByRole('button', { name: 'Download manually' }).waitFor();
    assert.match(
      await rig.page.locator('app-force-update .error-text').textContent(),
      /Auto-update failed\. You can download the latest version manually\./,
    );
    await rig.page.waitForTimeout(200);
    await rig.screenshot('force-update-error');
  });
});

test('a cold-start deep link opens "/main/faq" once the sign-in is confirmed', async () => {
  await withRig(
    { storage: TOKEN, native: { pendingDeepLink: 'kestrilo://main/faq' } },
    async (rig) => {
      await rig.goto('/');
      await rig.waitForPath('/main/faq');
      await rig.page.locator('app-faq .faq-item.active').waitFor();
      // Both the account call and the configuration request carry the stored token.
      const user = rig.service.requests.find((r) => r.key === 'GET /api/auth/user');
      assert.equal(user.headers.authorization, 'Bearer token-1');
      const config = rig.service.requests.find((r) => r.key === 'GET /v1/desktop-config.json');
      assert.equal(config.headers.authorization, 'Bearer token-1');
      await rig.page.waitForTimeout(600);
      await rig.screenshot('faq');

      // A later launch's link opens at once while the signed-in area is shown.
      await rig.emit('deep-link:received', { url: 'kestrilo://welcome' });
      await rig.waitForPath('/welcome');
      await rig.page.locator('app-welcome').waitFor();
      await rig.page.waitForTimeout(300);
      await rig.screenshot('welcome');

      // And the deep-link plugin's own event, first entry only.
      await rig.emit('deep-link://new-url', ['kestrilo://main/account', 'kestrilo://main/faq']);
      await rig.waitForPath('/main/account');
    },
  );
});

test('the signed-in area has its header with the logo, FAQ and account links', async () => {
  await withRig({ storage: TOKEN }, async (rig) => {
    await rig.goto('/');
    await rig.waitForPath('/main');
    const header = rig.page.locator('app-main-shell app-header');
    await header.waitFor();
    assert.equal(
      await header.locator('a[aria-label="Go to main page"]').getAttribute('href'),
      '/main',
    );
    assert.deepEqual(
      await header
        .locator('.round-link')
        .evaluateAll((links) => links.map((a) => a.getAttribute('href'))),
      ['/main/faq', '/main/account'],
    );
    await rig.page.waitForFunction(
      () => document.querySelectorAll('app-header app-icon svg').length === 3,
    );
    await rig.screenshot('main-shell');
  });
});

test('a right click opens no menu', async () => {
  await withRig({}, async (rig) => {
    await rig.goto('/');
    await rig.page.locator('app-splash').waitFor();
    await rig.page.evaluate(() => {
      window.__menus = [];
      window.addEventListener('contextmenu', (e) => window.__menus.push(e.defaultPrevented));
    });
    await rig.page.mouse.click(300, 300, { button: 'right' });
    await rig.page.waitForFunction(() => window.__menus.length === 1);
    assert.deepEqual(await rig.page.evaluate(() => window.__menus), [true]);
  });
});

test('a reload on an in-app route starts the page again on that route', async () => {
  await withRig({ storage: TOKEN }, async (rig) => {
    await rig.goto('/main/faq');
    await rig.page.locator('app-faq .faq-item.active').waitFor();
    await rig.page.reload();
    await rig.page.locator('app-faq .faq-item.active').waitFor();
    assert.equal(rig.path(), '/main/faq');
  });
});
