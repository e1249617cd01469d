// A small W3C WebDriver client over plain fetch, for driving the real Kestrilo window through
// WebKitWebDriver. Every request has a time limit; errors carry the driver's error and message.

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, body) {
    const value = body && body.value;
    const detail = value && value.error ? `${value.error}: ${value.message}` : JSON.stringify(body);
    super(`${method} ${path} answered ${status}: ${detail}`);
    this.status = status;
    this.error = value && value.error;
  }
}

async function request(base, method, path, body, timeoutMs) {
  let response;
  try {
    response = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (error) {
    if (error && error.name === 'TimeoutError') {
      throw new Error(`${method} ${path} got no answer within ${timeoutMs} ms`);
    }
    throw error;
  }
  const text = await response.text();
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = {
      value: { error: 'unparsable answer', message: text.slice(0, 200) },
    };
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, parsed);
  return parsed ? parsed.value : null;
}

/** One element of the page, as the driver names it. */
export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  #path(suffix) {
    return `/element/${this.id}${suffix}`;
  }
  text() {
    return this.session.command('GET', this.#path('/text'));
  }
  attribute(name) {
    return this.session.command('GET', this.#path(`/attribute/${encodeURIComponent(name)}`));
  }
  property(name) {
    return this.session.command('GET', this.#path(`/property/${encodeURIComponent(name)}`));
  }
  click() {
    return this.session.command('POST', this.#path('/click'), {});
  }
  /**
   * Clicks once nothing covers the element any more (a route's view transition lays an overlay
   * over the whole page for its 0.4 s, and the driver refuses clicks meanwhile).
   */
  async clickWhenReady({ timeoutMs = 10_000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        return await this.click();
      } catch (error) {
        if (
          error.error !== 'element not interactable' &&
          error.error !== 'element click intercepted'
        ) {
          throw error;
        }
        if (Date.now() > deadline) throw error;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
  }
  clear() {
    return this.session.command('POST', this.#path('/clear'), {});
  }
  type(text) {
    return this.session.command('POST', this.#path('/value'), { text });
  }
  displayed() {
    return this.session.command('GET', this.#path('/displayed'));
  }
}

/** A session of the driver with the program it started. */
export class Session {
  constructor(base, id, capabilities, timeoutMs = 30_000) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
    this.timeoutMs = timeoutMs;
  }

  /**
   * Opens a session: the driver starts `binary` with exactly `args`. A program that never
   * answers the driver leaves session creation hanging, hence the time limit.
   */
  static async create(base, { binary, args = [], timeoutMs = 60_000 }) {
    const value = await request(
      base,
      'POST',
      '/session',
      {
        capabilities: {
          alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } },
        },
      },
      timeoutMs,
    );
    return new Session(base, value.sessionId, value.capabilities);
  }

  command(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body, this.timeoutMs);
  }

  navigate(url) {
    return this.command('POST', '/url', { url });
  }
  url() {
    return this.command('GET', '/url');
  }
  title() {
    return this.command('GET', '/title');
  }
  windowRect() {
    return this.command('GET', '/window/rect');
  }
  /** Runs `script` (a function body) in the page; resolves with its return value. */
  execute(script, ...args) {
    return this.command('POST', '/execute/sync', { script, args });
  }
  /** Runs `script` with a callback as its last argument; resolves with what it passes. */
  executeAsync(script, ...args) {
    return this.command('POST', '/execute/async', { script, args });
  }
  /** A PNG of the page's viewport. */
  async screenshot() {
    return Buffer.from(await this.command('GET', '/screenshot'), 'base64');
  }

  async find(selector) {
    const value = await this.command('POST', '/element', {
      using: 'css selector',
      value: selector,
    });
    return new Element(this, value[ELEMENT_KEY]);
  }
  async findAll(selector) {
    const values = await this.command('POST', '/elements', {
      using: 'css selector',
      value: selector,
    });
    return values.map((value) => new Element(this, value[ELEMENT_KEY]));
  }

  /** Polls `probe` until it answers a truthy value; rejects after `timeoutMs`. */
  async waitFor(probe, { timeoutMs = 15_000, intervalMs = 100, what = 'a condition' } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        const value = await probe();
        if (value) return value;
      } catch (error) {
        last = error;
      }
      if (Date.now() > deadline) {
        throw new Error(`waited ${timeoutMs} ms for ${what}${last ? `: ${last.message}` : ''}`);
      }
      await new Promise((resolve) => setTimeout(resolve, intervalMs));
    }
  }

  /** Waits for an element matching `selector` and answers it. */
  waitForElement(selector, options = {}) {
    return this.waitFor(() => this.find(selector), {
      what: `element ${selector}`,
      ...options,
    });
  }

  /** Ends the session; the driver closes the window and the program ends with it. */
  delete() {
    return request(this.base, 'DELETE', `/session/${this.id}`, undefined, this.timeoutMs);
  }
}
