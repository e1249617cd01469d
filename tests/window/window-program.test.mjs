// The real program under X, started as a user starts it: window "main" appears with its title,
// size, minimum size, title-bar actions, dark theme and the emblem as its icon; a second launch hands over and
// ends at once; a screenshot of the window is kept.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { artifactsDir, pngSize } from './lib/artifacts.mjs';

const binary = process.env.KESTRILO_BINARY;
const home = mkdtempSync(join(tmpdir(), 'kestrilo-window-'));
const env = {
  ...process.env,
  XDG_DATA_HOME: join(home, 'data'),
  XDG_CONFIG_HOME: join(home, 'config'),
  XDG_RUNTIME_DIR: join(home, 'run'),
  GSETTINGS_BACKEND: 'memory',
};
for (const dir of ['data', 'config', 'run']) mkdirSync(join(home, dir), { mode: 0o700 });

let program;
let windowId;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const x = (tool, ...args) => execFileSync(tool, args, { encoding: 'utf8', env });

async function waitFor(probe, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = probe();
      if (value) return value;
    } catch {
      // not there yet
    }
    if (program.exitCode !== null)
      throw new Error(`the program ended (${program.exitCode}) before ${what}`);
    if (Date.now() > deadline) throw new Error(`waited ${timeoutMs} ms for ${what}`);
    await sleep(200);
  }
}

function run(args, timeoutMs) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env, stdio: 'ignore' });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${args.join(' ')} did not end within ${timeoutMs} ms`));
    }, timeoutMs);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

before(async () => {
  assert.ok(binary, 'KESTRILO_BINARY names the program');
  program = spawn(binary, ['kestrilo://main/faq'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  program.stdout.resume();
  program.stderr.resume();
  windowId = await waitFor(
    () => x('xdotool', 'search', '--onlyvisible', '--name', '^Kestrilo$').trim().split('\n')[0],
    'window "main" to show',
  );
});

after(async () => {
  if (program && program.exitCode === null) {
    const ended = new Promise((resolve) => program.once('exit', resolve));
    program.kill('SIGTERM');
    await Promise.race([ended, sleep(5000)]);
    if (program.exitCode === null) program.kill('SIGKILL');
  }
  rmSync(home, { recursive: true, force: true });
});

test('window "main" has its title, size and minimum size', () => {
  assert.equal(x('xdotool', 'getwindowname', windowId).trim(), 'Kestrilo');
  const info = x('xwininfo', '-id', windowId);
  assert.match(info, /Width: 600\b/);
  assert.match(info, /Height: 680\b/);
  const hints = x('xprop', '-id', windowId, 'WM_NORMAL_HINTS');
  assert.match(hints, /program specified minimum size: 600 by 680/);
  assert.match(x('xprop', '-id', windowId, 'WM_CLASS'), /"kestrilo"/);
});

test('the title bar offers close but neither minimise nor maximise, in the dark theme', () => {
  // _MOTIF_WM_HINTS = flags, functions, decorations, ...; function bits: 2 resize, 4 move,
  // 8 minimise, 16 maximise, 32 close.
  const motif = x('xprop', '-id', windowId, '_MOTIF_WM_HINTS');
  const [flags, functions] = motif
    .split('=')[1]
    .split(',')
    .map((v) => Number(v.trim()));
  assert.ok(flags & 1, `functions are set: ${motif}`);
  assert.equal(functions & 1, 0, 'not "all functions except"');
  assert.equal(functions & (8 | 16), 0, `no minimise or maximise: ${motif}`);
  assert.equal(functions & 32, 32, `close stays: ${motif}`);
  assert.match(x('xprop', '-id', windowId, '_GTK_THEME_VARIANT'), /"dark"/);
});

test('the window carries the emblem as its icon, pixel for pixel', () => {
  // _NET_WM_ICON: width, height, then one ARGB value per pixel, rows top to bottom.
  const values = x('xprop', '-id', windowId, '-notype', '-f', '_NET_WM_ICON', '32c', '_NET_WM_ICON')
    .split('=')[1]
    .split(',')
    .map((v) => Number(v.trim()));
  assert.deepEqual(values.slice(0, 2), [128, 128]);
  assert.equal(values.length, 2 + 128 * 128, 'one image, the 128 by 128 one');
  const rgba = readFileSync(new URL('../../native/icons/window-icon.rgba', import.meta.url));
  let differing = 0;
  for (let i = 0; i < 128 * 128; i++) {
    const [r, g, b, a] = rgba.subarray(i * 4, i * 4 + 4);
    const argb = ((a << 24) | (r << 16) | (g << 8) | b) >>> 0;
    if (values[2 + i] !== argb) differing++;
  }
  assert.equal(differing, 0, `${differing} pixels differ from the committed emblem`);
});

test('a second launch hands its link over and ends with 0 while the first runs on', async () => {
  assert.equal(await run(['kestrilo://main/account'], 20_000), 0);
  assert.equal(program.exitCode, null);
  assert.equal(await run([], 20_000), 0);
  assert.equal(program.exitCode, null);
});

test('a screenshot of the window is kept', async () => {
  await sleep(2000);
  const path = join(artifactsDir(), 'window-main.png');
  x('import', '-window', windowId, path);
  assert.deepEqual(pngSize(readFileSync(path)), { width: 600, height: 680 });
});
