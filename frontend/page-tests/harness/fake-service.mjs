// The online service as the page sees it, answered inside the browser through
// request interception, so no request of the page leaves the machine. Each
// route is "METHOD /path" (no query); a test can replace any answer.
const DEFAULT_ROUTES = {
  'GET /v1/desktop-config.json': () => ({ status: 200, json: { schemaVersion: '1.0' } }),
  'GET /api/auth/user': () => ({
    status: 200,
    json: { id: 'u1', email: 'user@example.com', createAt: '2026-01-01T00:00:00Z' },
  }),
  'POST /api/auth/logout': () => ({ status: 200, json: {} }),
};

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': '*',
  'access-control-allow-methods': 'GET, POST, DELETE, OPTIONS',
};

export class FakeService {
  constructor(routes = {}) {
    this.routes = { ...DEFAULT_ROUTES, ...routes };
    this.requests = [];
  }

  /** Answers every request that is not for the page's own origin. */
  async attach(context, pageOrigin) {
    await context.route(
      (url) => url.origin !== pageOrigin,
      async (route) => {
        const request = route.request();
        const url = new URL(request.url());
        if (request.method() === 'OPTIONS') {
          await route.fulfill({ status: 204, headers: CORS });
          return;
        }
        const key = `${request.method()} ${url.pathname}`;
        this.requests.push({ key, url: url.href, headers: request.headers() });
        const handler = this.routes[key];
        if (!handler) {
          await route.fulfill({ status: 404, contentType: 'application/json', body: '{}' });
          return;
        }
        const answer = await handler(request);
        if (answer.abort) {
          await route.abort('connectionrefused');
          return;
        }
        await route.fulfill({
          status: answer.status,
          contentType: 'application/json',
          headers: CORS,
          body: JSON.stringify(answer.json ?? null),
        });
      },
    );
  }
}
