// The page-test harness: the built page on a loopback server, Debian's
// Chromium through playwright-core with a fresh profile, the fake native side
// of the bridge and the fake online service. See ../README.md.
import { mkdir, readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { FakeService } from './fake-service.mjs';
import { startStaticServer } from './static-server.mjs';

export { FakeService } from './fake-service.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repoRoot = resolve(here, '../../..');
export const DIST = process.env.KESTRILO_DIST ?? join(repoRoot, 'dist/kestrilo-app/browser');
export const ARTIFACTS = join(process.env.ARTIFACTS ?? join(repoRoot, 'test-artifacts'), 'page');
const CHROMIUM = process.env.KESTRILO_CHROMIUM ?? '/usr/bin/chromium';
const BRIDGE_SCRIPT = join(repoRoot, 'native/shell/scripts/bridge.js');
const FAKE_NATIVE = join(here, 'fake-native.js');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

let browser = null;

/**
 * One Chromium per test file (playwright gives it a fresh profile folder of its
 * own); every rig opens a separate browser context in it, with empty storage.
 */
async function sharedBrowser() {
  browser ??= await chromium.launch({
    executablePath: CHROMIUM,
    args: CHROMIUM_ARGS,
    headless: true,
  });
  return browser;
}

/** Ends the shared browser; call it from the test file's `after`. */
export async function closeBrowser() {
  const open = browser;
  browser = null;
  await open?.close();
}

/** One browser context with one page, a static server and a fake service; `close()` ends them. */
export class PageRig {
  static async start(options = {}) {
    if (!existsSync(join(DIST, 'index.html'))) {
      throw new Error(`no built page at ${DIST}: build the front end first`);
    }
    const rig = new PageRig();
    await rig.open(options);
    return rig;
  }

  /**
   * options.native: settings of the fake native side (pendingDeepLink, update, failCommands)
   * options.storage: local-storage entries set before the page's scripts run
   * options.routes: answers of the fake service, by "METHOD /path"
   */
  async open({
    native = {},
    storage = {},
    routes = {},
    viewport = { width: 1100, height: 760 },
  } = {}) {
    this.server = await startStaticServer(DIST);
    this.context = await (await sharedBrowser()).newContext({ viewport });
    this.service = new FakeService(routes);
    await this.service.attach(this.context, this.server.url);
    this.console = [];
    await this.context.addInitScript(
      ({ settings, entries }) => {
        window.__fakeNativeSettings = settings;
        // Seeded once per page session, so a reload keeps what the page changed.
        if (!sessionStorage.getItem('__kestrilo_seeded')) {
          sessionStorage.setItem('__kestrilo_seeded', '1');
          for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
        }
      },
      { settings: native, entries: storage },
    );
    await this.context.addInitScript({ content: await readFile(FAKE_NATIVE, 'utf8') });
    await this.context.addInitScript({ content: await readFile(BRIDGE_SCRIPT, 'utf8') });
    this.page = await this.context.newPage();
    this.page.on('console', (message) => this.console.push(`${message.type()}: ${message.text()}`));
    this.page.on('pageerror', (error) => this.console.push(`pageerror: ${error.message}`));
  }

  url(path = '/') {
    return `${this.server.url}${path}`;
  }

  async goto(path = '/', options = {}) {
    await this.page.goto(this.url(path), { waitUntil: 'domcontentloaded', ...options });
  }

  /** The in-app path of the page, e.g. "/main/faq". */
  path() {
    return new URL(this.page.url()).pathname;
  }

  async waitForPath(path, timeout = 10_000) {
    await this.page.waitForURL((url) => url.pathname === path, { timeout });
  }

  /** Keeps a screenshot under test-artifacts/page/<name>.png. */
  async screenshot(name) {
    await mkdir(ARTIFACTS, { recursive: true });
    await this.page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
  }

  nativeCalls() {
    return this.page.evaluate(() => window.__fakeNative.calls);
  }

  /** Emits an event from the fake native side to the page's listeners. */
  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__fakeNative.emit(e, p), [event, payload]);
  }

  async close() {
    await this.context?.close().catch(() => undefined);
    await this.server?.close();
  }
}

/** Runs `body` with a fresh rig and always closes it. */
export async function withRig(options, body) {
  const rig = await PageRig.start(options);
  try {
    return await body(rig);
  } catch (error) {
    if (rig.console.length) error.message += `\npage console:\n  ${rig.console.join('\n  ')}`;
    throw error;
  } finally {
    await rig.close();
  }
}
