// Large lists on the proxy page, in headless Chromium with the fake native side. For each list
// size: the time from a paste to the updated count, from a key press to the next drawn frame
// (median of five, with the share spent in the page's own input listeners, and the same in a
// bare text area of the same look and text: the web view's own floor), from the
// "proxy-progress" event to the drawn table, the longest freeze of the window after the paste
// and after the event, the size of the stored page state and whether it still fitted, and how
// many characters local storage holds in all; then the time until the page, loaded again,
// shows what it restored.
// The same measurements in the real window: real-window.mjs.
//
//   node bench/page-large-lists/large-lists.mjs [sizes...]     (after the front end is built;
//                                                             sizes default to 1000 10000 50000)
import { closeBrowser, withRig } from '../../frontend/page-tests/harness/index.mjs';
import { installProbes, measureSize } from './probes.mjs';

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
    return measureSize(size, 'fake', {
      run: (call, ...args) =>
        page.evaluate(
          ([text, values]) => new Function('args', `return ${text}`)(values),
          [call, args],
        ),
      press: (key) => page.keyboard.press(key),
      reload: () => page.reload({ waitUntil: 'commit' }),
    });
  });
}

try {
  for (const size of sizes.length ? sizes : [1000, 10000, 50000]) {
    console.log(JSON.stringify(await measure(size)));
  }
} finally {
  await closeBrowser();
}
