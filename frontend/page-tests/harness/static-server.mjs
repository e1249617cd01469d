// Serves the built page the way the desktop shell does: a path that names no
// file of the build answers the page frame "/index.html" with status 200.
// Listens on a free loopback port.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.gif': 'image/gif',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.ttf': 'font/ttf',
  '.json': 'application/json',
};

async function isFile(path) {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

/** Resolves a request path inside `root` by the shell's rules; never leaves `root`. */
async function resolveFile(root, urlPath) {
  let path = urlPath.replace(/\/$/, '');
  try {
    path = decodeURIComponent(path);
  } catch {
    // keep the raw text, as the shell replaces invalid sequences
  }
  if (path === '') path = '/index.html';
  for (const candidate of [path, `${path}.html`, `${path}/index.html`]) {
    const full = normalize(join(root, candidate));
    if (full.startsWith(root + sep) && (await isFile(full))) return full;
  }
  return join(root, 'index.html');
}

/** Starts the server; answers { url, close }. */
export async function startStaticServer(root) {
  const server = createServer(async (req, res) => {
    const { pathname } = new URL(req.url ?? '/', 'http://localhost');
    const file = await resolveFile(root, pathname);
    const body = await readFile(file);
    res.writeHead(200, {
      'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
      'cache-control': 'no-store',
    });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
