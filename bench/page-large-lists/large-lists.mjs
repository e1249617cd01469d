// Large lists on the proxy page, in headless Chromium with the fake native side. For each list
// size: the time from a paste to the updated count, from a key press to the next drawn frame
// (median of five, and the share of it spent in the page's own input listeners), from the
// "proxy-progress" event to the drawn table, the longest freeze of the window after the paste
// and after the event, the size of the stored page state and whether it still fitted, and how
// many characters local storage holds in all.
// The same measurements in the real window: real-window.mjs.
//
//   node bench/page-large-lists/large-lists.mjs [sizes...]     (after the front end is built;
//                                                             sizes default to 1000 10000 50000)
import { closeBrowser, withRig } from '../../frontend/e2e/harness/index.mjs';
import { installProbes, median } from './probes.mjs';

const SIGNED_IN = {
  ov_access_token: 'token-1',
  ov_token: 'token-1',
  ov_refresh_token: 'refresh-1',
};
const sizes = process.argv.slice(2).map(Number).filter(Boolean);

async function measure(size) {
  return withRig({ storage: SIGNED_IN }, async (rig) => {
    const page = rig.page;
    await rig.goto('/main');
    await page.locator('app-main textarea').waitFor();
    await page.evaluate(installProbes);
    const pasted = await page.evaluate((n) => window.__bench.paste(n), size);

    await page.evaluate(() => window.__bench.armKeys());
    for (let k = 0; k < 5; k++) {
      await page.keyboard.press('x');
      await page.waitForFunction((done) => window.__bench.keyFrames().length > done, k, {
        timeout: 120_000,
      });
      await page.waitForTimeout(300);
    }
    for (let k = 0; k < 5; k++) await page.keyboard.press('Backspace');
    const keyFrames = await page.evaluate(() => window.__bench.keyFrames());
    const keyHandlers = await page.evaluate(() => window.__bench.keyHandlers());

    const checked = await page.evaluate((n) => window.__bench.check(n, 'fake'), size);
    const capacityChars = await page.evaluate(() => window.__bench.capacity());
    return {
      entries: size,
      ...pasted,
      keystrokeToFrameMs: median(keyFrames),
      keyHandlerMs: median(keyHandlers),
      ...checked,
      capacityChars,
    };
  });
}

try {
  for (const size of sizes.length ? sizes : [1000, 10000, 50000]) {
    console.log(JSON.stringify(await measure(size)));
  }
} finally {
  await closeBrowser();
}
