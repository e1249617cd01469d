// The real program driven through WebKitWebDriver: a session opens within its time limit, the
// page's elements can be read and clicked, a click runs a command round trip and an event back
// through the bridge, screenshots work, local storage survives a restart, and deleting the
// session ends the program.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  WORD_COLUMNS,
  brokenWords,
  connectionErrorHidden,
} from '../../frontend/page-tests/harness/layout-probes.mjs';
import { WORDY_RESULTS, entry } from '../../frontend/page-tests/harness/proxy-page.mjs';
import { keepArtifact, pngSize } from './lib/artifacts.mjs';
import { KestriloDriver } from './lib/kestrilo-driver.mjs';

const binary = process.env.KESTRILO_BINARY;
const home = mkdtempSync(join(tmpdir(), 'kestrilo-webdriver-'));
const opened = join(home, 'opened.txt');
let driven;

// A stand-in for the system browser: the user's default handler of http and https links writes
// each address it is given to a file.
function installFakeBrowser() {
  const applications = join(home, 'data', 'applications');
  mkdirSync(applications, { recursive: true });
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(
    join(applications, 'kestrilo-test-browser.desktop'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Test browser',
      `Exec=/bin/sh -c 'printf "%%s\\\\n" "$1" >> "${opened}"' sh %u`,
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;',
      '',
    ].join('\n'),
  );
  writeFileSync(
    join(home, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=kestrilo-test-browser.desktop\n' +
      'x-scheme-handler/http=kestrilo-test-browser.desktop\n',
  );
}

before(async () => {
  assert.ok(binary, 'KESTRILO_BINARY names the program');
  installFakeBrowser();
  driven = await KestriloDriver.start({ binary, home, sessionTimeoutMs: 60_000 });
  // Let the start screen hand over to the first page, so that its route change does not run
  // under the clicks (a view transition covers the page while it runs).
  await driven.session
    .waitFor(async () => !(await driven.session.url()).endsWith('/splash'), {
      what: 'the start screen to end',
      timeoutMs: 30_000,
    })
    .catch(() => undefined);
});

after(async () => {
  if (driven) await driven.stop();
  rmSync(home, { recursive: true, force: true });
});

test('the session names the application and drives window "main"', async () => {
  const { session } = driven;
  assert.equal(session.capabilities.browserName, 'Kestrilo');
  assert.match(session.capabilities.browserVersion, /^1\.4/);
  assert.equal(await session.url(), 'app://localhost/index.html');
  const rect = await session.windowRect();
  assert.deepEqual([rect.width, rect.height], [600, 680]);
  const root = await session.waitForElement('app-root');
  assert.equal(await root.property('tagName'), 'APP-ROOT');
});

test('a click runs a command round trip and gets an event back', async () => {
  const { session } = driven;
  await session.execute(`
    const k = window.__KESTRILO__;
    const button = document.createElement('button');
    button.id = 'kestrilo-probe';
    button.textContent = 'probe';
    Object.assign(button.style, { position: 'fixed', left: '10px', top: '10px', zIndex: 99999 });
    button.addEventListener('click', async () => {
      let refused = '';
      try { await k.invoke('no_such_command'); } catch (error) { refused = String(error); }
      await k.listen('kestrilo-probe', (event) => {
        button.textContent = 'event ' + event.payload.n + ' | ' + refused;
      });
      await k.invoke('plugin:event|emit', { event: 'kestrilo-probe', payload: { n: 7 } });
    });
    document.body.append(button);
  `);
  const button = await session.find('#kestrilo-probe');
  await button.clickWhenReady();
  const text = await session.waitFor(
    async () => {
      const t = await button.text();
      return t.startsWith('event') && t;
    },
    { what: 'the event to reach the page' },
  );
  assert.match(text, /^event 7 \| .*no_such_command/);

  const shot = await session.screenshot();
  keepArtifact('webdriver-main.png', shot);
  assert.deepEqual(pngSize(shot), { width: 600, height: 680 });
});

test('a click on a link that opens a new window goes to the system browser', async () => {
  const { session } = driven;
  // A loopback address: should anything but the stand-in open it, it stays on this machine.
  await session.execute(`
    const link = document.createElement('a');
    link.id = 'kestrilo-link';
    link.href = 'https://127.0.0.1:9/legal/terms';
    link.target = '_blank';
    link.textContent = 'Terms of Service';
    Object.assign(link.style, { position: 'fixed', left: '10px', top: '60px', zIndex: 99999 });
    document.body.append(link);
  `);
  await (await session.find('#kestrilo-link')).clickWhenReady();
  const lines = await session.waitFor(
    () => existsSync(opened) && readFileSync(opened, 'utf8').trim().split('\n'),
    { what: 'the system browser to be asked', timeoutMs: 15_000 },
  );
  assert.deepEqual(lines, ['https://127.0.0.1:9/legal/terms']);
  assert.match(await session.url(), /^app:\/\/localhost\//, 'the web view stayed on its page');
});

test('at 600 x 680 the window breaks result cells between words and shows every error step', async () => {
  const { session } = driven;
  const probe = (fn, argument = null) => session.execute(`return (${fn})(arguments[0]);`, argument);
  // The proxy page opens on a finished check kept in its cache; any stored token lets it open.
  async function openFinishedCheck(results, shows) {
    const state = {
      results,
      isCheckRunning: false,
      isCheckFinished: true,
      proxyList: results.map((e) => ({ proxy: e.uri, isValid: true })),
      proxyInput: results.map((e) => e.uri).join('\n'),
      proxyStatistics: { avsuccRate: '0.00', avQualityLevel: 'none', avScore: 0 },
    };
    await session.execute(
      `localStorage.setItem('ov_access_token', 'window-layout');
       localStorage.setItem('kestrilo_cache', arguments[0]);`,
      JSON.stringify(state),
    );
    await session.navigate('app://localhost/main');
    await session.waitFor(
      () => session.execute(`return !!document.querySelector(arguments[0])`, shows),
      { what: `the proxy page to show ${shows}`, timeoutMs: 30_000 },
    );
    await session.waitFor(
      () =>
        session.execute(
          `return [...document.querySelectorAll('app-icon')].every((i) => i.querySelector('svg, img'))`,
        ),
      { what: 'the icons', timeoutMs: 30_000 },
    );
    await session.executeAsync(`document.fonts.ready.then(() => setTimeout(arguments[0], 300))`);
  }
  try {
    await openFinishedCheck(WORDY_RESULTS, 'app-result-table .row.body');
    const rect = await session.windowRect();
    assert.deepEqual([rect.width, rect.height], [600, 680]);
    keepArtifact('window-results-600x680.png', await session.screenshot());
    assert.deepEqual(await probe(brokenWords, WORD_COLUMNS), []);

    await openFinishedCheck([entry('10.0.0.3:1080', { error: true })], '.connection-error');
    keepArtifact('window-connection-error-600x680.png', await session.screenshot());
    assert.deepEqual(await probe(connectionErrorHidden), []);
  } finally {
    await session.execute(
      `localStorage.removeItem('ov_access_token'); localStorage.removeItem('kestrilo_cache');`,
    );
  }
});

test('local storage survives a restart and the program ends with its session', async () => {
  await driven.session.execute(`localStorage.setItem('kestrilo_e2e', 'kept across restarts')`);
  const endedByItself = await driven.stop();
  driven = null;
  assert.ok(endedByItself, 'the program ended when the driver closed its window');

  driven = await KestriloDriver.start({
    binary,
    home,
    sessionTimeoutMs: 60_000,
  });
  await driven.session.waitForElement('app-root');
  assert.equal(
    await driven.session.execute(`return localStorage.getItem('kestrilo_e2e')`),
    'kept across restarts',
  );
});
