// Page tests at the window's own (and smallest) size, 600 x 680: the result table breaks its
// cells between words, and the "Connection Error" panel shows every step above the buttons.
// The screenshots are kept under test-artifacts/page/.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { closeBrowser, withRig } from './harness/index.mjs';
import { WORD_COLUMNS, brokenWords, connectionErrorHidden } from './harness/layout-probes.mjs';
import { SIGNED_IN, WORDY_RESULTS, entry, rowTexts } from './harness/proxy-page.mjs';

after(closeBrowser);

const WINDOW = { width: 600, height: 680 };

/** Shows the result view for `body` as the native side's event delivers it. */
async function showResults(rig, body) {
  await rig.goto('/main');
  const page = rig.page;
  await page.locator('app-main textarea').fill(body.map((e) => e.uri).join('\n'));
  await page.getByRole('button', { name: 'Start Check' }).click();
  await page.locator('app-result-table .row.loading').first().waitFor();
  await rig.emit('proxy-progress', { body });
  await page.evaluate(() => document.fonts.ready);
}

test('at 600 x 680 the result cells break between words; long addresses still fit their cells', async () => {
  await withRig({ storage: SIGNED_IN, viewport: WINDOW }, async (rig) => {
    await showResults(rig, WORDY_RESULTS);
    const page = rig.page;
    await page.locator('app-result-table .row.body').nth(3).waitFor();
    assert.deepEqual(await page.evaluate(brokenWords, WORD_COLUMNS), []);
    const cells = await rowTexts(rig);
    assert.deepEqual(
      cells.map((row) => row[1]),
      ['Leaking', 'OK', 'Error', 'OK'],
    );
    assert.equal(cells[0][4], 'Not Detected');
    await page.waitForTimeout(300); // icons
    await rig.screenshot('small-window-results');
  });
});

test('at 600 x 680 the Connection Error panel shows every step and its support link', async () => {
  await withRig({ storage: SIGNED_IN, viewport: WINDOW }, async (rig) => {
    await showResults(rig, [entry('10.0.0.3:1080', { error: true })]);
    const page = rig.page;
    await page.getByRole('heading', { name: 'Connection Error' }).waitFor();
    assert.deepEqual(await page.evaluate(connectionErrorHidden), []);
    await page.getByRole('link', { name: 'Contact our support team' }).waitFor();
    await page.waitForTimeout(300); // icons
    await rig.screenshot('small-window-connection-error');
  });
});
