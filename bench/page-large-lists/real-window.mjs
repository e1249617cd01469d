// Large lists on the proxy page in the real window: the built program (WebKitGTK) under Xvfb,
// driven through WebKitWebDriver, with the same measurements as the Chromium run beside it
// (large-lists.mjs, probes.mjs). The "proxy-progress" event goes through the window's bridge
// as the very script the native side evaluates for an event; no check runs and no service is
// needed. Each size gets a fresh program with empty storage.
//
//   node bench/page-large-lists/real-window.mjs [sizes...]     (after `make build`; sizes
//                                                             default to 1000 10000 50000)
//
// It runs itself again inside a network namespace of its own (the page's calls to the local
// service address then meet nothing, whatever runs on this machine) and under xvfb-run.
// KESTRILO_BIN names the folder of the built programs (default: build/bin).
import { spawnSync } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { KestriloDriver } from '../../tests/window/lib/kestrilo-driver.mjs';
import { installProbes, measureSize } from './probes.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const bin = process.env.KESTRILO_BIN ?? resolve(here, '../../build/bin');
const sizes = process.argv.slice(2).map(Number).filter(Boolean);

if (process.env.KESTRILO_BENCH_WINDOW !== 'inside') {
  const namespace = process.getuid() === 0 ? ['--net'] : ['--user', '--map-root-user', '--net'];
  const inner = 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x1024x24" node "$0" "$@"';
  const run = spawnSync(
    'unshare',
    [...namespace, 'bash', '-c', inner, fileURLToPath(import.meta.url), ...process.argv.slice(2)],
    {
      stdio: 'inherit',
      env: { ...process.env, KESTRILO_BENCH_WINDOW: 'inside' },
    },
  );
  process.exit(run.status ?? 1);
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** Evaluates `call` (an expression over `window.__bench` and `args`) in the page, awaited. */
function inPage(session, call, ...args) {
  return session
    .executeAsync(
      `const done = arguments[arguments.length - 1];
       const args = Array.from(arguments).slice(0, -1);
       Promise.resolve(${call}).then(done, (error) => done({ error: String(error) }));`,
      ...args,
    )
    .then((value) => {
      if (value && value.error) throw new Error(value.error);
      return value;
    });
}

async function pressKey(session, key) {
  await session.command('POST', '/actions', {
    actions: [
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: key },
          { type: 'keyUp', value: key },
        ],
      },
    ],
  });
}

async function measure(size) {
  const driven = await KestriloDriver.start({ binary: join(bin, 'kestrilo') });
  try {
    const session = driven.session;
    session.timeoutMs = 600_000;
    await session.command('POST', '/timeouts', { script: 600_000 });
    await session.waitFor(async () => !(await session.url()).endsWith('/splash'), {
      timeoutMs: 30_000,
      what: 'the start screen to end',
    });
    await session.execute(`localStorage.setItem('ov_access_token', 'token-1');
      localStorage.setItem('ov_token', 'token-1');
      localStorage.setItem('ov_refresh_token', 'refresh-1');`);
    await session.navigate('app://localhost/main');
    await session.waitForElement('app-main textarea', { timeoutMs: 30_000 });
    await sleep(500);
    await session.execute(`(${installProbes})()`);
    return await measureSize(size, 'window', {
      run: (call, ...args) => inPage(session, call, ...args),
      press: (key) => pressKey(session, key === 'Backspace' ? '\uE003' : key),
      reload: () => session.execute('location.reload()'),
    });
  } finally {
    await driven.stop();
  }
}

for (const size of sizes.length ? sizes : [1000, 10000, 50000]) {
  console.log(JSON.stringify(await measure(size)));
}
