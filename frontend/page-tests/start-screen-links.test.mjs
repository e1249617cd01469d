// Page tests of links that lead nowhere but back to the start screen: a path no route matches,
// the empty path, or the start screen itself. With a valid stored token the start screen moves
// on as at start after its wait, and a later link is not held back.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { closeBrowser, withRig } from './harness/index.mjs';
import { SIGNED_IN } from './harness/proxy-page.mjs';

after(closeBrowser);

// Generous for a busy machine: the start screen waits 1,500 ms, twice here.
const MOVES_ON_MS = 45_000;

async function waitUntil(probe, what, timeoutMs = MOVES_ON_MS) {
  const deadline = Date.now() + timeoutMs;
  while (!probe()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const userChecks = (rig) =>
  rig.service.requests.filter((r) => r.key === 'GET /api/auth/user').length;

const LEADS_BACK = [
  'kestrilo://',
  'kestrilo://nope',
  'kestrilo://main/typo',
  'kestrilo://splash',
  'kestrilo://splash?x=1',
  'kestrilo://splash#top',
  'kestrilo://?src=ext',
  'KESTRILO://main/faq',
];

for (const link of LEADS_BACK) {
  test(`a cold start with "${link}" ends on the proxy page after the start screen's wait`, async () => {
    await withRig({ storage: SIGNED_IN, native: { pendingDeepLink: link } }, async (rig) => {
      await rig.goto('/');
      await rig.page.locator('app-splash').waitFor();
      await rig.waitForPath('/main', MOVES_ON_MS);
      await rig.page.locator('app-main textarea').waitFor();
      assert.equal(await rig.page.locator('app-splash').count(), 0);
    });
  });
}

test('a later link to an unknown path while the start screen is up, then a valid one', async () => {
  await withRig({ storage: SIGNED_IN }, async (rig) => {
    await rig.goto('/');
    await rig.page.locator('app-splash').waitFor();
    await rig.emit('deep-link:received', { url: 'kestrilo://no/such/screen' });
    // Once the start screen has confirmed the token and followed that link back to itself, a
    // valid link still reaches it and is opened at its next decision. (Should the valid link
    // come before that, it replaces the first and opens at once: the road ends the same.)
    await waitUntil(() => userChecks(rig) === 1, 'the start screen to confirm the token');
    await rig.page.waitForTimeout(300);
    await rig.emit('deep-link:received', { url: 'kestrilo://main/faq' });
    await rig.waitForPath('/main/faq', MOVES_ON_MS);
    await rig.page.locator('app-faq').waitFor();
  });
});

test('a later link to an unknown path from the proxy page shows the start screen, which moves on', async () => {
  await withRig({ storage: SIGNED_IN }, async (rig) => {
    await rig.goto('/');
    await rig.waitForPath('/main', MOVES_ON_MS);
    await rig.emit('deep-link:received', { url: 'kestrilo://nope?from=ext' });
    await rig.waitForPath('/splash');
    await rig.page.locator('app-splash').waitFor();
    await rig.waitForPath('/main', MOVES_ON_MS);
    await rig.page.locator('app-main textarea').waitFor();
  });
});
