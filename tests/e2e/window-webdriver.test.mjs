// The real program driven through WebKitWebDriver: a session opens within its time limit, the
// page's elements can be read and clicked, a click runs a command round trip and an event back
// through the bridge, screenshots work, local storage survives a restart, and deleting the
// session ends the program.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { keepArtifact, pngSize } from "./lib/artifacts.mjs";
import { KestriloDriver } from "./lib/kestrilo-driver.mjs";

const binary = process.env.KESTRILO_BINARY;
const home = mkdtempSync(join(tmpdir(), "kestrilo-webdriver-"));
let driven;

before(async () => {
  assert.ok(binary, "KESTRILO_BINARY names the program");
  driven = await KestriloDriver.start({
    binary,
    home,
    sessionTimeoutMs: 60_000,
  });
});

after(async () => {
  if (driven) await driven.stop();
  rmSync(home, { recursive: true, force: true });
});

test('the session names the application and drives window "main"', async () => {
  const { session } = driven;
  assert.equal(session.capabilities.browserName, "Kestrilo");
  assert.match(session.capabilities.browserVersion, /^1\.4/);
  assert.equal(await session.url(), "app://localhost/index.html");
  const rect = await session.windowRect();
  assert.deepEqual([rect.width, rect.height], [600, 680]);
  const root = await session.waitForElement("app-root");
  assert.equal(await root.property("tagName"), "APP-ROOT");
});

test("a click runs a command round trip and gets an event back", async () => {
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
  const button = await session.find("#kestrilo-probe");
  await button.click();
  const text = await session.waitFor(
    async () => {
      const t = await button.text();
      return t.startsWith("event") && t;
    },
    { what: "the event to reach the page" },
  );
  assert.match(text, /^event 7 \| .*no_such_command/);

  const shot = await session.screenshot();
  keepArtifact("webdriver-main.png", shot);
  assert.deepEqual(pngSize(shot), { width: 600, height: 680 });
});

test("local storage survives a restart and the program ends with its session", async () => {
  await driven.session.execute(
    `localStorage.setItem('kestrilo_e2e', 'kept across restarts')`,
  );
  const endedByItself = await driven.stop();
  driven = null;
  assert.ok(
    endedByItself,
    "the program ended when the driver closed its window",
  );

  driven = await KestriloDriver.start({
    binary,
    home,
    sessionTimeoutMs: 60_000,
  });
  await driven.session.waitForElement("app-root");
  assert.equal(
    await driven.session.execute(`return localStorage.getItem('kestrilo_e2e')`),
    "kept across restarts",
  );
});
