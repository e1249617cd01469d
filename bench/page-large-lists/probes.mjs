// The measurements taken inside the proxy page, shared by the Chromium run (large-lists.mjs)
// and the real-window run (real-window.mjs). `installProbes` is sent into the page as source
// text, so it must not use anything from this module's scope; it defines `window.__bench`.
//
//   frame()            resolves once the next frame has been drawn
//   paste(n)           puts n lines into the text area as one change; answers the time to the
//                      updated count, the count shown and the longest freeze that followed
//   armKeys()          puts the caret at the end of the text; every later key press records
//                      the time from its event to the next drawn frame (keyFrames()) and the
//                      time the page's input listeners took; keyFigures() gives their medians
//   armBareKeys()      the same for a bare text area with the same text and look and no page
//                      behind it (bareFrames(); bareFigures() removes it and gives the median)
//   check(n, route)    "Start Check", then one "proxy-progress" event with n entries, made from
//                      their JSON text: route "fake" parses it and hands it to the fake native
//                      side (Chromium); route "window" runs the very script with which the
//                      program's native side hands an event to the window's bridge, once the
//                      program's own check of the lines has answered; answers the time to the
//                      drawn table, the longest freeze, the rows drawn and what the page cache
//                      stored
//   capacity()         how many characters local storage holds for this page in all
export function installProbes() {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const line = (i) => `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}:8080:user${i}:pass${i}`;
  const textarea = () => document.querySelector('app-main textarea');

  // The longest stretch in which a 10 ms timer could not run: how long the window froze.
  function watchFreezes() {
    let last = performance.now();
    let longest = 0;
    let running = true;
    const tick = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last - 10);
      last = now;
      if (running) setTimeout(tick, 10);
    };
    setTimeout(tick, 10);
    return () => {
      running = false;
      return Math.max(0, Math.round(longest));
    };
  }

  async function paste(n) {
    const text = Array.from({ length: n }, (_, i) => line(i)).join('\n');
    const area = textarea();
    await sleep(300);
    const stop = watchFreezes();
    const started = performance.now();
    area.value = text;
    area.dispatchEvent(new Event('input', { bubbles: true }));
    await frame();
    const pasteToCountMs = Math.round(performance.now() - started);
    await sleep(1500);
    return {
      pasteToCountMs,
      count: Number(document.querySelector('.count-line strong').textContent),
      pasteFreezeMs: stop(),
    };
  }

  const median = (values) =>
    Math.round([...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]);
  const keyFrames = [];
  const keyHandlers = [];
  function armKeys() {
    const area = textarea();
    // The page's own share of a key press: its input listeners, between one listener that runs
    // before them and one that runs after them.
    let inputAt = 0;
    window.addEventListener('input', () => (inputAt = performance.now()), { capture: true });
    window.addEventListener('input', () => keyHandlers.push(performance.now() - inputAt));
    area.addEventListener('keydown', (event) => {
      const at = event.timeStamp;
      requestAnimationFrame(() => setTimeout(() => keyFrames.push(performance.now() - at), 0));
    });
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  }

  // The floor: the same text in a bare text area of the same look, with no listener of the
  // page behind it, laid over the page's own.
  const bareFrames = [];
  let bare = null;
  function armBareKeys() {
    const area = textarea();
    const style = getComputedStyle(area);
    const box = area.getBoundingClientRect();
    bare = document.createElement('textarea');
    for (const property of style)
      bare.style.setProperty(property, style.getPropertyValue(property));
    Object.assign(bare.style, {
      position: 'fixed',
      left: `${box.left}px`,
      top: `${box.top}px`,
      zIndex: '1000',
    });
    bare.value = area.value;
    document.body.append(bare);
    bare.addEventListener('keydown', (event) => {
      const at = event.timeStamp;
      requestAnimationFrame(() => setTimeout(() => bareFrames.push(performance.now() - at), 0));
    });
    bare.focus();
    bare.setSelectionRange(bare.value.length, bare.value.length);
  }
  function bareFigures() {
    bare.remove();
    return { bareKeystrokeToFrameMs: median(bareFrames) };
  }

  function entry(i) {
    return {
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
    };
  }

  // The bridge's listener number of "proxy-progress": the one whose empty result list marks the
  // stored check finished (the page's other listeners ignore a payload without an address).
  async function progressListener() {
    const bridge = window.__KESTRILO__;
    const top = bridge.channel(() => {});
    bridge.closeChannel(top);
    for (let listener = 1; listener < top; listener++) {
      const payload = { body: [] };
      bridge.__receive({
        kind: 'event',
        event: 'proxy-progress',
        listener,
        payload,
      });
      await sleep(400);
      if (JSON.parse(localStorage.getItem('kestrilo_cache') ?? '{}').isCheckFinished) {
        return listener;
      }
    }
    throw new Error('no listener of "proxy-progress" answered');
  }

  async function check(n, route) {
    const listener = route === 'window' ? await progressListener() : 0;
    document.querySelector('app-main .start-button button').click();
    await frame();
    if (route === 'window') {
      // The program's own check of these made-up addresses answers first, every entry failed
      // (nothing is reachable from the bench's namespace): the event measured comes after it.
      for (let waited = 0; !document.querySelector('app-main .connection-error'); waited += 100) {
        if (waited > 120_000) throw new Error('the check of the made-up addresses never ended');
        await sleep(100);
      }
    }
    const body = JSON.stringify(Array.from({ length: n }, (_, i) => entry(i)));
    const before = localStorage.getItem('kestrilo_cache');
    // The event is made ready first: the clock runs from the moment it is handed over.
    let deliver;
    if (route === 'window') {
      // As the native side does it: the message as a string for JSON.parse, run as a script of
      // its own (a script element runs its text at once, as a program like the native one).
      const message = `{"kind":"event","event":"proxy-progress","listener":${listener},"payload":{"body":${body}}}`;
      const script = document.createElement('script');
      script.textContent = `window.__KESTRILO__&&window.__KESTRILO__.__receive(JSON.parse(${JSON.stringify(message)}));`;
      deliver = () => {
        document.head.append(script);
        script.remove();
      };
    } else {
      deliver = () => window.__fakeNative.emit('proxy-progress', { body: JSON.parse(body) });
    }
    await sleep(300);
    const stop = watchFreezes();
    const started = performance.now();
    deliver();
    await frame();
    const eventToTableMs = Math.round(performance.now() - started);
    const drawnRows = document.querySelectorAll('app-result-table .row.body').length;
    await sleep(2000);
    const checkFreezeMs = stop();
    // The record is written shortly after; a record over the quota is never written.
    let stored = localStorage.getItem('kestrilo_cache') ?? '';
    for (let waited = 0; stored === before && waited < 5000; waited += 250) {
      await sleep(250);
      stored = localStorage.getItem('kestrilo_cache') ?? '';
    }
    let storedFields = null;
    try {
      const record = JSON.parse(stored);
      storedFields = Object.fromEntries(
        Object.entries(record).map(([key, value]) => [key, JSON.stringify(value).length]),
      );
    } catch {
      // nothing stored
    }
    return {
      eventToTableMs,
      checkFreezeMs,
      drawnRows,
      storedChars: stored.length,
      storedFields,
      resultsStored: stored.includes(`"uri":"${line(n - 1)}"`),
    };
  }

  function capacity() {
    let used = 0;
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      used += key.length + (localStorage.getItem(key) ?? '').length;
    }
    const probe = '__bench_capacity';
    let low = 0;
    let high = 64 * 1024 * 1024;
    while (high - low > 1024) {
      const middle = Math.floor((low + high) / 2);
      try {
        localStorage.setItem(probe, 'a'.repeat(middle));
        low = middle;
      } catch {
        high = middle;
      }
      localStorage.removeItem(probe);
    }
    return used + probe.length + low;
  }

  window.__bench = {
    frame,
    paste,
    armKeys,
    keyFrames: () => keyFrames.slice(),
    armBareKeys,
    bareFrames: () => bareFrames.slice(),
    bareFigures,
    keyFigures: () => ({
      keystrokeToFrameMs: median(keyFrames),
      keyHandlerMs: median(keyHandlers),
    }),
    check,
    capacity,
  };
}

/**
 * The measurements of one list size on the proxy page, the probes installed. `page.run(call,
 * ...args)` evaluates the expression `call` (over `window.__bench` and `args`) in the page and
 * answers its awaited value; `page.press(key)` presses "x" or "Backspace" as a user does;
 * `page.reload()` loads the page again.
 */
export async function measureSize(size, route, page) {
  const pasted = await page.run('window.__bench.paste(args[0])', size);
  const typeFive = async (frames) => {
    for (let k = 0; k < 5; k++) {
      await page.press('x');
      for (let waited = 0; (await page.run(`window.__bench.${frames}().length`)) <= k;) {
        if ((waited += 50) > 120_000) throw new Error('no frame came after a key press');
        await new Promise((done) => setTimeout(done, 50));
      }
      await new Promise((done) => setTimeout(done, 300));
    }
  };
  await page.run('window.__bench.armKeys()');
  await typeFive('keyFrames');
  for (let k = 0; k < 5; k++) await page.press('Backspace');
  const keys = await page.run('window.__bench.keyFigures()');
  await page.run('window.__bench.armBareKeys()');
  await typeFive('bareFrames');
  const bareKeys = await page.run('window.__bench.bareFigures()');
  const checked = await page.run(`window.__bench.check(args[0], ${JSON.stringify(route)})`, size);
  const capacityChars = await page.run('window.__bench.capacity()');
  // Entering the page again: the time until it shows the restored table (or, when the results
  // did not fit in storage, its input view).
  const started = Date.now();
  await page.reload();
  let restoredView = null;
  while (!restoredView) {
    if (Date.now() - started > 120_000) throw new Error('the page did not come back');
    await new Promise((done) => setTimeout(done, 20));
    restoredView = await page
      .run(
        `document.querySelector('app-result-table .row.body') ? 'table'
          : document.querySelector('app-main textarea') ? 'input' : null`,
      )
      .catch(() => null);
  }
  const reentryMs = Date.now() - started;
  return {
    entries: size,
    ...pasted,
    ...keys,
    ...bareKeys,
    ...checked,
    capacityChars,
    reentryMs,
    restoredView,
  };
}
