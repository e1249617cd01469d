// Starts WebKitWebDriver on a free loopback port with an isolated home for the program (its
// data, configuration and single-instance socket under one temporary folder), opens a session
// on the Kestrilo binary with `--automation`, and ends the driver and the program by their
// process ids.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Session } from './webdriver.mjs';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(base, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${child.exitCode}`);
    try {
      const response = await fetch(`${base}/status`, {
        signal: AbortSignal.timeout(1000),
      });
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`WebKitWebDriver did not listen within ${timeoutMs} ms`);
}

/** Ids of the processes whose parent is `pid` (read from /proc). */
function childrenOf(pid) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === pid) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

/** Whether the process `pid` still runs. */
export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/**
 * A driven Kestrilo window. `binary`: the program; `args`: extra arguments after
 * `--automation`; `env`: extra environment for the program.
 */
export class KestriloDriver {
  static async start({ binary, args = [], env = {}, sessionTimeoutMs = 60_000, home } = {}) {
    const root = home ?? mkdtempSync(join(tmpdir(), 'kestrilo-window-'));
    const dirs = {
      data: join(root, 'data'),
      config: join(root, 'config'),
      runtime: join(root, 'run'),
    };
    for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true, mode: 0o700 });
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: {
        ...process.env,
        XDG_DATA_HOME: dirs.data,
        XDG_CONFIG_HOME: dirs.config,
        XDG_RUNTIME_DIR: dirs.runtime,
        GSETTINGS_BACKEND: 'memory',
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const log = [];
    driver.stdout.on('data', (chunk) => log.push(chunk.toString()));
    driver.stderr.on('data', (chunk) => log.push(chunk.toString()));
    const self = new KestriloDriver(root, home === undefined, driver, base, log);
    try {
      await waitForDriver(base, driver, 10_000);
      self.session = await Session.create(base, {
        binary,
        args: ['--automation', ...args],
        timeoutMs: sessionTimeoutMs,
      });
      self.programPids = childrenOf(driver.pid);
    } catch (error) {
      await self.stop();
      error.message += `\n--- driver and program output ---\n${log.join('')}`;
      throw error;
    }
    return self;
  }

  constructor(root, ownsRoot, driver, base, log) {
    this.root = root;
    this.ownsRoot = ownsRoot;
    this.driver = driver;
    this.base = base;
    this.log = log;
    this.session = null;
    this.programPids = [];
  }

  /**
   * Ends the session, then the program and the driver by their ids. Answers whether the
   * program had ended by itself (as it should once the driver closes its window).
   */
  async stop() {
    if (this.session) {
      await this.session.delete().catch(() => undefined);
      this.session = null;
    }
    const deadline = Date.now() + 5000;
    while (this.programPids.some(alive) && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const endedByItself = !this.programPids.some(alive);
    for (const pid of this.programPids) if (alive(pid)) process.kill(pid, 'SIGKILL');
    if (this.driver.exitCode === null) {
      const ended = new Promise((resolve) => this.driver.once('exit', resolve));
      this.driver.kill('SIGTERM');
      await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 3000))]);
      if (this.driver.exitCode === null) this.driver.kill('SIGKILL');
    }
    if (this.ownsRoot) rmSync(this.root, { recursive: true, force: true });
    return endedByItself;
  }
}
