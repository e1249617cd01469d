// `make install`'s script for one user: the program, its icons and a desktop entry that makes
// it the handler of kestrilo: links, so that opening such a link starts it with the link.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const binary = process.env.KESTRILO_BINARY;
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const home = mkdtempSync(join(tmpdir(), 'kestrilo-install-'));
const prefix = join(home, 'prefix');
const env = {
  ...process.env,
  HOME: home,
  PREFIX: prefix,
  BUILD: resolve(dirname(binary ?? '.'), '..'),
  XDG_DATA_HOME: join(home, 'data'),
  XDG_CONFIG_HOME: join(home, 'config'),
  XDG_RUNTIME_DIR: join(home, 'run'),
  GSETTINGS_BACKEND: 'memory',
};
mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
const launched = [];

after(() => {
  for (const pid of launched) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  // The killed program's web processes end a moment later and may still write meanwhile.
  rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const run = (tool, ...args) => execFileSync(tool, args, { encoding: 'utf8', env });

test('installs the program, its icons and the link handler', () => {
  assert.ok(binary, 'KESTRILO_BINARY names the program');
  run(join(repo, 'tools/scripts/install-user.sh'));
  assert.ok(statSync(join(prefix, 'share/kestrilo/kestrilo')).mode & 0o100);
  assert.ok(statSync(join(prefix, 'bin/kestrilo')).isFile());
  for (const size of ['32x32', '128x128', '256x256']) {
    assert.ok(statSync(join(prefix, `share/icons/hicolor/${size}/apps/kestrilo.png`)).size > 0);
  }
  const entry = readFileSync(join(env.XDG_DATA_HOME, 'applications/kestrilo.desktop'), 'utf8');
  assert.match(entry, /^MimeType=x-scheme-handler\/kestrilo;$/m);
  assert.match(entry, new RegExp(`^Exec=${prefix}/share/kestrilo/kestrilo %u$`, 'm'));
  assert.match(
    run('gio', 'mime', 'x-scheme-handler/kestrilo'),
    /Default application.*kestrilo\.desktop/,
  );

  // Installing again keeps the user's other defaults and a single entry of ours.
  const mimeapps = join(env.XDG_CONFIG_HOME, 'mimeapps.list');
  execFileSync('sh', [
    '-c',
    `printf '[Default Applications]\\ntext/plain=editor.desktop\\n' > "${mimeapps}"`,
  ]);
  run(join(repo, 'tools/scripts/install-user.sh'));
  const list = readFileSync(mimeapps, 'utf8');
  assert.match(list, /^text\/plain=editor\.desktop$/m);
  assert.equal(list.match(/x-scheme-handler\/kestrilo=/g).length, 1);
});

test('opening a kestrilo: link starts the program with the link as its argument', async () => {
  // The started program must not hold a pipe of ours open.
  execFileSync('gio', ['open', 'kestrilo://main/faq'], {
    env,
    stdio: 'ignore',
  });
  let pid;
  const deadline = Date.now() + 30_000;
  while (!pid && Date.now() < deadline) {
    try {
      const id = run('xdotool', 'search', '--onlyvisible', '--name', '^Kestrilo$')
        .trim()
        .split('\n')[0];
      pid = Number(run('xdotool', 'getwindowpid', id).trim());
    } catch {
      await sleep(200);
    }
  }
  assert.ok(pid, 'the program showed its window');
  launched.push(pid);
  const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  assert.deepEqual(args.slice(1), ['kestrilo://main/faq']);
  assert.equal(args[0], join(prefix, 'share/kestrilo/kestrilo'));
});
