// Page tests of the proxy page under hostile answers, fed through the page's own inputs only:
// the stored page state, the "proxy-progress" event and the remote configuration, served or
// stored. Whatever value arrives, every good row and the proxy page itself are drawn.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { closeBrowser, withRig } from './harness/index.mjs';
import { SIGNED_IN, cardTexts, entry, rowTexts } from './harness/proxy-page.mjs';

after(closeBrowser);

// No character lies 127397 above U+F0E5B, so such a country code has no flag.
const NO_FLAG_CODE = '\u{F0E5B}Z';
const GOOD = [
  entry('10.0.0.1:8080', { ip: '5.6.7.8', countryCode: 'DE', quality: 'high', score: 0.07 }),
  entry('10.0.0.2:3128', { ip: '9.9.9.9', countryCode: 'US', quality: 'medium', score: 0.5 }),
];
const GOOD_ROWS = [
  ['10.0.0.1:8080', 'OK', '\u{1F1E9}\u{1F1EA} DE', '5.6.7.8', 'High', '7.000000000000001%'],
  ['10.0.0.2:3128', 'OK', '\u{1F1FA}\u{1F1F8} US', '9.9.9.9', 'Medium', '50%'],
];
const UNCHECKED_ROW = (uri) => [uri, 'Error', '', '--', '--', '\u2014-'];

// Entries as a service, or a proxy forging the service's plain-http answer, can make them.
const HOSTILE = [
  entry('10.0.0.3:1080', { ip: '1.1.1.1', countryCode: NO_FLAG_CODE, quality: 'low', score: 1e-9 }),
  null,
  'not an entry',
  42,
  { uri: '10.0.0.4:80', res: 'not a result' },
  entry('10.0.0.5:80', { ip: 7, countryCode: ['DE'], quality: { low: true }, score: '0.5' }),
];
const HOSTILE_ROWS = [
  ['10.0.0.3:1080', 'OK', NO_FLAG_CODE, '1.1.1.1', 'Low', '0.00000010000000000000001%'],
  UNCHECKED_ROW(''),
  UNCHECKED_ROW(''),
  UNCHECKED_ROW(''),
  UNCHECKED_ROW('10.0.0.4:80'),
  ['10.0.0.5:80', 'OK', '', '--', '--', '\u2014-'],
];

const thrown = (rig) => rig.console.filter((line) => /pageerror|TypeError|RangeError/.test(line));
const storedPageState = (rig) =>
  rig.page.evaluate(() => JSON.parse(localStorage.getItem('kestrilo_cache') ?? 'null'));

test('a restored check with hostile rows among good ones draws every row', async () => {
  const cached = {
    results: [GOOD[0], ...HOSTILE, GOOD[1]],
    isCheckRunning: false,
    isCheckFinished: true,
    proxyList: [null, { proxy: 5 }],
    proxyInput: { not: 'text' },
    proxyStatistics: { avsuccRate: '50.00', avQualityLevel: 5, avScore: { toString: 1 } },
  };
  await withRig(
    { storage: { ...SIGNED_IN, kestrilo_cache: JSON.stringify(cached) } },
    async (rig) => {
      await rig.goto('/main');
      await rig.page.locator('app-result-table .row.body').first().waitFor();
      assert.deepEqual(await rowTexts(rig), [GOOD_ROWS[0], ...HOSTILE_ROWS, GOOD_ROWS[1]]);
      assert.deepEqual(await cardTexts(rig), [
        ['Average Quality Level', 'None'],
        ['Average Risk Score', '0.00'],
        ['Success Rate', '50.00%'],
      ]);
      await rig.page.waitForTimeout(300); // fonts and icons
      await rig.screenshot('main-hostile-rows');
      assert.deepEqual(thrown(rig), []);
    },
  );
});

test('a result list holding hostile entries ends the check and draws every row', async () => {
  await withRig({ storage: SIGNED_IN }, async (rig) => {
    await rig.goto('/main');
    const page = rig.page;
    await page.locator('app-main textarea').fill('10.0.0.1:8080\n10.0.0.2:3128');
    await page.getByRole('button', { name: 'Start Check' }).click();
    await page.locator('app-result-table .row.loading').first().waitFor();

    // A list of one entry that is not an object: an unchecked entry, so every entry failed.
    await rig.emit('proxy-progress', { body: [null] });
    await page.getByRole('heading', { name: 'Connection Error' }).waitFor();
    await page.waitForFunction(() => {
      const state = JSON.parse(localStorage.getItem('kestrilo_cache'));
      return state.isCheckFinished && !state.isCheckRunning;
    });

    await rig.emit('proxy-progress', { body: [...HOSTILE, ...GOOD] });
    await page.locator('app-result-table .row.body').first().waitFor();
    assert.equal(await page.locator('app-result-table .row.loading').count(), 0);
    assert.deepEqual(await rowTexts(rig), [...HOSTILE_ROWS, ...GOOD_ROWS]);
    assert.deepEqual((await cardTexts(rig)).at(-1), ['Success Rate', '50.00%']);
    await page.waitForFunction(
      () => JSON.parse(localStorage.getItem('kestrilo_cache')).results.length === 8,
    );
    assert.equal((await storedPageState(rig)).isCheckRunning, false);

    // The page entered again after a restart draws the same rows from the stored state.
    await rig.page.reload();
    await page.locator('app-result-table .row.body').first().waitFor();
    assert.deepEqual(await rowTexts(rig), [...HOSTILE_ROWS, ...GOOD_ROWS]);
    assert.deepEqual(thrown(rig), []);
  });
});

// Every field the page reads, served with a value of another type: each counts as absent.
const MISTYPED_CONFIG = {
  schemaVersion: '1.0',
  minSupportedAppVersion: 1.5,
  apiBaseUrl: 5,
  fallbackApiBaseUrl: ['https://b.test/api'],
  termsOfServiceUrl: { href: 'https://x.test' },
  privacyPolicyUrl: true,
  firefoxExtensionUrl: 7,
};

test('a configuration with fields of the wrong types, served or stored, keeps the proxy page', async () => {
  const served = { 'GET /v1/desktop-config.json': () => ({ status: 200, json: MISTYPED_CONFIG }) };
  const unreachable = { 'GET /v1/desktop-config.json': () => ({ abort: true }) };
  const storedCopy = JSON.stringify({
    data: MISTYPED_CONFIG,
    fetchedAt: '2026-01-01T00:00:00.000Z',
  });
  for (const [routes, storage] of [
    [served, SIGNED_IN],
    [unreachable, { ...SIGNED_IN, remoteConfig: storedCopy }],
  ]) {
    await withRig({ routes, storage }, async (rig) => {
      await rig.goto('/main');
      const page = rig.page;
      await page.locator('app-main textarea').fill('10.0.0.1:8080');
      assert.equal(await page.locator('app-force-update').count(), 0);
      await page.getByRole('button', { name: 'Start Check' }).click();
      await page.waitForFunction(() =>
        window.__fakeNative.calls.some((c) => c.cmd === 'check_proxies_native_async'),
      );
      const check = (await rig.nativeCalls()).find((c) => c.cmd === 'check_proxies_native_async');
      // The default API base, as for an absent field.
      assert.match(check.args.apiBaseUrl, /^https?:\/\/.+\/api$/);
      assert.deepEqual(thrown(rig), []);
    });
  }
});
