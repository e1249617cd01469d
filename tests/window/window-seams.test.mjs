// The real program at its seams, driven through WebKitWebDriver: a frame that the page embeds
// (here from a web site on loopback) reaches nothing of the native side, every call of the page
// is answered whatever its text holds, and closing the window while a check is in flight ends
// the program at once.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { loadavg } from 'node:os';
import { after, before, test } from 'node:test';

import { KestriloDriver, alive } from './lib/kestrilo-driver.mjs';

const binary = process.env.KESTRILO_BINARY;
const sendClose = process.env.KESTRILO_SEND_CLOSE;
let driven;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const listening = (server) =>
  new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));

// What the frame tries: the native message handler with a check of its own (its own token and
// API base, both pointing back at this site) and an event emitted to the page, and the page's
// bridge through its parent. It reports each outcome to the page.
function frameProbe(origin) {
  return `<!doctype html><script>
    const outcome = (attempt) => { try { return attempt(); } catch (e) { return 'threw ' + e.name; } };
    const post = (cmd, args) => window.webkit.messageHandlers.kestrilo.postMessage(
      JSON.stringify({ kind: 'invoke', id: 1, cmd, args }));
    const report = {
      check: outcome(() => { post('check_proxies_native_async', { proxies: ['${origin.slice(7)}'],
        protocol: 'http', token: 'frame-token', apiBaseUrl: '${origin}/api' }); return 'posted'; }),
      emit: outcome(() => { post('plugin:event|emit', { event: 'frame-probe', payload: 1 });
        return 'posted'; }),
      bridge: outcome(() => typeof window.__KESTRILO__),
      parent: outcome(() => { parent.__KESTRILO__.invoke('plugin:event|emit',
        { event: 'frame-probe', payload: 2 }); return 'called'; }),
    };
    parent.postMessage(report, '*');
  </script>`;
}

before(async () => {
  assert.ok(binary, 'KESTRILO_BINARY names the program');
  assert.ok(sendClose, 'KESTRILO_SEND_CLOSE names the window closer');
  driven = await KestriloDriver.start({ binary, sessionTimeoutMs: 60_000 });
  await driven.session.waitForElement('app-root');
});

after(async () => {
  if (driven) await driven.stop();
});

test('a frame of another origin can neither call a command nor emit an event', async () => {
  const requests = [];
  const site = createServer((request, response) => {
    requests.push(`${request.method} ${request.url}`);
    if (request.url === '/frame.html') {
      response.writeHead(200, { 'content-type': 'text/html' });
      response.end(frameProbe(origin));
    } else {
      response.writeHead(404).end();
    }
  });
  const origin = `http://127.0.0.1:${await listening(site)}`;
  try {
    const { session } = driven;
    await session.executeAsync(
      `const [src, done] = arguments;
       window.__seams = { heard: [], report: null };
       const k = window.__KESTRILO__;
       Promise.all([
         k.listen('frame-probe', (e) => window.__seams.heard.push('frame-probe ' + e.payload)),
         k.listen('proxy-progress', () => window.__seams.heard.push('proxy-progress')),
       ]).then(() => {
         addEventListener('message', (e) => { window.__seams.report = e.data; });
         const frame = document.createElement('iframe');
         frame.src = src;
         document.body.append(frame);
         done();
       });`,
      `${origin}/frame.html`,
    );
    const report = await session.waitFor(() => session.execute('return window.__seams.report'), {
      what: "the frame's report",
    });
    assert.deepEqual(report, {
      check: 'threw TypeError',
      emit: 'threw TypeError',
      bridge: 'undefined',
      parent: 'threw SecurityError',
    });
    // Time for a check that went out to reach the site, and for an event to come back.
    await sleep(3000);
    assert.deepEqual(await session.execute('return window.__seams.heard'), []);
    assert.deepEqual(requests, ['GET /frame.html']);
  } finally {
    site.close();
  }
});

test('a call holding half a surrogate pair, or nested past the limit, is answered', async () => {
  // JSON.stringify writes a lone half of a surrogate pair as its escape; the call is read with
  // the replacement character. One nested past 512 levels is rejected by its id. Either way the
  // page's promise settles; one that never does is reported after 10 s.
  const outcomes = await driven.session.executeAsync(
    `const done = arguments[0];
     const k = window.__KESTRILO__;
     const heard = [];
     const settle = (promise) => Promise.race([
       promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) })),
       new Promise((resolve) => setTimeout(() => resolve('unanswered'), 10000)),
     ]);
     let deep = 1;
     for (let i = 0; i < 600; i += 1) deep = [deep];
     k.listen('halves', (e) => heard.push(e.payload)).then(async () => {
       const lone = await settle(k.invoke('plugin:event|emit', { event: 'halves', payload: 'a\\ud800b' }));
       const nested = await settle(k.invoke('plugin:event|emit', { event: 'halves', payload: deep }));
       const after = await settle(k.invoke('plugin:window|title'));
       setTimeout(() => done({ lone, nested, after, heard }), 500);
     });`,
  );
  assert.deepEqual(outcomes.lone, { ok: true, value: null });
  assert.equal(outcomes.nested.ok, false, JSON.stringify(outcomes.nested));
  assert.match(outcomes.nested.error, /nested deeper than 512/);
  assert.deepEqual(outcomes.after, { ok: true, value: 'Kestrilo' });
  assert.deepEqual(outcomes.heard, ['a\ufffdb']);
});

test('closing the window during a check ends the program within about a second', async () => {
  // A service and proxy that take the connection and never answer: the check would wait for
  // its 30-second limit.
  const held = [];
  const stall = createTcpServer((socket) => held.push(socket));
  const address = `127.0.0.1:${await listening(stall)}`;
  try {
    await driven.session.execute(
      `window.__KESTRILO__.invoke('check_proxies_native_async', {
         proxies: [arguments[0]], protocol: 'http', token: null, apiBaseUrl: arguments[1] })`,
      address,
      `http://${address}/api`,
    );
    const deadline = Date.now() + 15_000;
    while (held.length === 0 && Date.now() < deadline) await sleep(50);
    assert.ok(held.length > 0, 'the check reached the stalled service');

    // Closed as a window manager's close button closes it, with the driver's session still
    // open: ending the session would let the driver end the program itself.
    const pids = driven.programPids;
    assert.equal(pids.length, 1, `the driver started one program: ${pids}`);
    const closing = Date.now();
    execFileSync(sendClose, [String(pids[0])]);
    while (pids.some(alive) && Date.now() - closing < 20_000) await sleep(20);
    const took = Date.now() - closing;
    const load = loadavg().map((n) => n.toFixed(2));
    console.log(`window close to program exit during a check: ${took} ms (load ${load.join(' ')})`);
    assert.ok(!pids.some(alive), 'the program still runs 20 s after its window closed');
    assert.ok(took < 5000, `the program took ${took} ms to end after its window closed`);
  } finally {
    for (const socket of held) socket.destroy();
    stall.close();
  }
});
