// Finishes the built page frame (dist/kestrilo-app/browser/index.html) so that
// the first frame paints dark without waiting for the stylesheet:
//  - the first-paint rules (src/styles/first-paint.css) go inline into the head;
//  - the stylesheet link loads with media "print" and switches itself to "all"
//    when loaded, with a plain noscript twin;
//  - the start screen's chunk joins the module preloads the build already made.
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(here, '../../dist/kestrilo-app/browser');
const framePath = resolve(outDir, 'index.html');
const firstPaintPath = resolve(here, '../src/styles/first-paint.css');

function fail(message) {
  console.error(`finish-page-frame: ${message}`);
  process.exit(1);
}

function minifyCss(css) {
  return css
    .replace(/\/\*[\s\S]*?\*\//g, '')
    .replace(/\s+/g, ' ')
    .replace(/\s*([{};,>])\s*/g, '$1')
    .replace(/;}/g, '}')
    .trim();
}

let html = readFileSync(framePath, 'utf8');
if (html.includes('data-first-paint')) {
  process.exit(0); // already finished
}

const stylesheet = html.match(/<link rel="stylesheet" href="(styles-[A-Za-z0-9]+\.css)"[^>]*>/);
if (!stylesheet) {
  fail('no stylesheet link in the built frame');
}
const href = stylesheet[1];
const inlineStyle = `<style data-first-paint>${minifyCss(readFileSync(firstPaintPath, 'utf8'))}</style>`;
const deferredLink =
  `<link rel="stylesheet" href="${href}" media="print" onload="this.media='all'">` +
  `<noscript><link rel="stylesheet" href="${href}"></noscript>`;
html = html.replace(stylesheet[0], `${inlineStyle}\n    ${deferredLink}\n  `);

// The start screen is the first route; preload its chunk with the initial ones.
const firstScreen = readdirSync(outDir).find(
  (name) =>
    /^chunk-[A-Za-z0-9]+\.js$/.test(name) &&
    readFileSync(resolve(outDir, name), 'utf8').includes('"app-splash"'),
);
const polyfills = html.match(/<script src="polyfills-[A-Za-z0-9]+\.js" type="module"><\/script>/);
if (!polyfills) {
  fail('no polyfills script in the built frame');
}
if (firstScreen && !html.includes(`href="${firstScreen}"`)) {
  html = html.replace(
    polyfills[0],
    `<link rel="modulepreload" href="${firstScreen}">${polyfills[0]}`,
  );
}

writeFileSync(framePath, html);
