// Large lists on the proxy page, in Chromium with the fake native side:
// for each list size, the time from a paste to the updated count, from a keystroke
// to the next frame (median of five), and from the "proxy-progress" event to the
// drawn table, plus the size of the stored page state and whether it still fit.
//
//   node bench/page-large-lists/large-lists.mjs [sizes...]     (after the front end is built)
import { closeBrowser, withRig } from '../../frontend/e2e/harness/index.mjs';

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
    const typed = await page.evaluate(async (n) => {
      const frame = () =>
        new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const line = (i) =>
        `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}:8080:user${i}:pass${i}`;
      const textarea = document.querySelector('app-main textarea');
      const type = (value) => {
        textarea.value = value;
        textarea.dispatchEvent(new Event('input', { bubbles: true }));
      };
      const text = Array.from({ length: n }, (_, i) => line(i)).join('\n');

      let started = performance.now();
      type(text);
      await frame();
      const paste = performance.now() - started;
      const count = document.querySelector('.count-line strong').textContent;
      return { paste, count };
    }, size);

    // Real key presses at the end of the text, timed from the key event to the next frame.
    await page.evaluate(() => {
      window.__keyFrames = [];
      const textarea = document.querySelector('app-main textarea');
      textarea.addEventListener('keydown', (event) => {
        const at = event.timeStamp;
        requestAnimationFrame(() =>
          setTimeout(() => window.__keyFrames.push(performance.now() - at), 0),
        );
      });
      textarea.focus();
      textarea.setSelectionRange(textarea.value.length, textarea.value.length);
    });
    for (let k = 0; k < 5; k++) {
      await page.keyboard.press('x');
      await page.waitForFunction((done) => window.__keyFrames.length > done, k, {
        timeout: 120_000,
      });
    }
    for (let k = 0; k < 5; k++) await page.keyboard.press('Backspace');
    const keystrokes = (await page.evaluate(() => window.__keyFrames)).sort((a, b) => a - b);

    const checked = await page.evaluate(async (n) => {
      const frame = () =>
        new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const line = (i) =>
        `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}:8080:user${i}:pass${i}`;
      let started;

      document.querySelector('app-main .start-button button').click();
      await frame();
      const results = Array.from({ length: n }, (_, i) => ({
        host: `10.0.0.${i & 255}`,
        port: '8080',
        res: {
          city: 'Berlin',
          country: 'Germany',
          countryCode: 'DE',
          error: i % 7 === 0,
          ip: `5.6.${(i >> 8) & 255}.${i & 255}`,
          ipLeakingError: false,
          proxyUrl: `http_10.0.0.${i & 255}:8080`,
          quality: 'high',
          score: 0.07,
          sessionId: String(i),
          timezone: 'Europe/Berlin',
        },
        session_id: String(i),
        type: 'http',
        uri: line(i),
        valid: true,
      }));
      started = performance.now();
      window.__fakeNative.emit('proxy-progress', { body: results });
      await frame();
      const draw = performance.now() - started;
      const stored = localStorage.getItem('kestrilo_cache') ?? '';
      return {
        eventToTableMs: Math.round(draw),
        drawnRows: document.querySelectorAll('app-result-table .row.body').length,
        storedChars: stored.length,
        resultsStored: stored.includes(`"uri":"${line(n - 1)}"`),
      };
    }, size);
    return {
      entries: size,
      count: Number(typed.count),
      pasteToCountMs: Math.round(typed.paste),
      keystrokeToFrameMs: Math.round(keystrokes[2]),
      ...checked,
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
