// One user's whole road through the finished program in its real window, against the real
// service and real proxies: sign up, verify with the code from the service's outbox, paste a
// list of live proxies, a dead one and a line that is no proxy, check it, read the table and
// the cards, save both files through the native save dialog, log out, log in again and find
// the finished check restored.
//
// Runs inside a network namespace of its own (tests/suites/80-window-end-to-end.sh), under Xvfb: the service
// takes the build's local default address 127.0.0.1:8787, and each proxy leaves from its own
// loopback address (127.0.0.2, 127.0.0.3), so the service sees distinct exit addresses, none
// of them the caller's own.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import {
  mkdirSync,
  mkdtempSync,
  readFileSync,
  existsSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { KestriloDriver } from "./lib/kestrilo-driver.mjs";
import { Element } from "./lib/webdriver.mjs";
import {
  askThrough,
  freePort,
  readCode,
  startMicrosocks,
  startService,
  startTinyproxy,
  stopAll,
} from "./lib/local-rig.mjs";

const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";
const bin = process.env.KESTRILO_BIN;
const artifacts = join(
  process.env.KESTRILO_ARTIFACTS || join(tmpdir(), "kestrilo-artifacts"),
  "window-end-to-end",
);
const home = mkdtempSync(join(tmpdir(), "kestrilo-window-end-to-end-"));
const email = "e2e.user@example.com";
const password = "correct-horse-7";
const proxyUser = { user: "alice", password: "s3cret" };

const children = [];
let service;
let plain;
let guarded;
let socks;
let deadPort;
let driven;
let shown; // the table and cards as the page showed them after the check

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

before(async () => {
  assert.ok(bin, "KESTRILO_BIN names the folder of the built programs");
  mkdirSync(artifacts, { recursive: true });
  service = await startService({
    bin,
    dir: home,
    locations: {
      "127.0.0.2": { country_code: "DE", city: "Berlin" },
      "127.0.0.3": { country_code: "NL", city: "Amsterdam" },
      "127.0.0.4": { country_code: "FR", city: "Paris" },
    },
  });
  children.push(service);
  plain = await startTinyproxy({ dir: home, exitAddress: "127.0.0.2" });
  children.push(plain);
  guarded = await startTinyproxy({
    dir: home,
    exitAddress: "127.0.0.3",
    credentials: proxyUser,
    announce: false,
  });
  children.push(guarded);
  socks = await startMicrosocks({
    exitAddress: "127.0.0.4",
    credentials: proxyUser,
  });
  children.push(socks);
  deadPort = await freePort();
  driven = await KestriloDriver.start({
    binary: join(bin, "kestrilo"),
    home,
    sessionTimeoutMs: 90_000,
    env: {
      http_proxy: "",
      https_proxy: "",
      all_proxy: "",
      HTTP_PROXY: "",
      HTTPS_PROXY: "",
    },
  });
});

after(async () => {
  if (driven) await driven.stop().catch(() => undefined);
  await stopAll(children);
  for (const child of children) {
    if (child.running())
      console.log(`${child.name} still runs as ${child.pid}`);
  }
  rmSync(home, { recursive: true, force: true });
});

// ---- page helpers ------------------------------------------------------------------------

const session = () => driven.session;

async function shot(name) {
  writeFileSync(join(artifacts, `${name}.png`), await session().screenshot());
}

/** The first element whose XPath matches, or a rejection. */
async function findXPath(xpath) {
  const value = await session().command("POST", "/element", {
    using: "xpath",
    value: xpath,
  });
  return new Element(session(), value[ELEMENT_KEY]);
}

const buttonXPath = (label) =>
  `//button[normalize-space(.)='${label}' and not(@disabled)]`;

/**
 * Finds and clicks, again until the click lands: an element can be in the page while a
 * dialog's backdrop or the route's transition still covers it.
 */
function clickOn(find, what) {
  return session().waitFor(
    async () => {
      await (await find()).click();
      return true;
    },
    { what: `a click on ${what}`, timeoutMs: 20_000, intervalMs: 250 },
  );
}

const clickButton = (label) =>
  clickOn(() => findXPath(buttonXPath(label)), `the button "${label}"`);
const clickCss = (selector) =>
  clickOn(() => session().find(selector), selector);

async function waitForText(text, timeoutMs = 20_000) {
  try {
    await session().waitFor(
      () =>
        session().execute(
          "return document.body.textContent.includes(arguments[0])",
          text,
        ),
      { what: `the text "${text}"`, timeoutMs },
    );
  } catch (error) {
    await shot("failed-wait").catch(() => undefined);
    const body = await session()
      .execute("return document.body.textContent")
      .catch(() => "(unreadable)");
    error.message += `\n--- the page showed ---\n${body}`;
    throw error;
  }
}

async function waitForPath(path, timeoutMs = 20_000) {
  await session().waitFor(
    async () => new URL(await session().url()).pathname === path,
    {
      what: `the page ${path}`,
      timeoutMs,
    },
  );
}

async function typeInto(selector, text) {
  // A field can be in the page before it takes keys (the route's transition): retry until it
  // does, clearing first so that a retry never types twice.
  return session().waitFor(
    async () => {
      const field = await session().find(selector);
      await field.clear();
      await field.type(text);
      return field;
    },
    { what: `typing into ${selector}`, timeoutMs: 20_000, intervalMs: 250 },
  );
}

const textOf = (selector) =>
  session().execute(
    "const e = document.querySelector(arguments[0]); return e && e.textContent.replace(/\\s+/g, ' ').trim()",
    selector,
  );

const readRows = () =>
  session().execute(`
    return Array.from(document.querySelectorAll('app-result-table .row.body:not(.loading)'),
      (row) => Array.from(row.children, (cell) => cell.textContent.trim()));`);

const readCards = () =>
  session().execute(`
    return Array.from(document.querySelectorAll('.card'),
      (card) => Array.from(card.children, (part) => part.textContent.trim()));`);

async function waitForRows(count, timeoutMs = 60_000) {
  return session().waitFor(
    async () => {
      const rows = await readRows();
      return rows.length === count && rows;
    },
    { what: `${count} result rows`, timeoutMs },
  );
}

// ---- what the page should show, from the service's own answers ----------------------------

const capitalise = (text) => text.replace(/\b\w/g, (c) => c.toUpperCase());
const flag = (code) =>
  String.fromCodePoint(
    ...[...code.toUpperCase()].map((c) => c.codePointAt(0) + 127397),
  );
const fixed = (value) => (Math.round(value * 100 * 100) / 100).toFixed(2);

function expectedRow(uri, answer, code) {
  return [
    uri,
    "OK",
    `${flag(code)} ${code}`,
    answer.ip,
    capitalise(answer.quality),
    `${answer.score * 100}%`,
  ];
}

function expectedCards(scores, entries, succeeded) {
  const sum = scores.reduce((a, b) => a + b, 0);
  const mean = sum / entries;
  const level =
    sum === 0 ? "None" : mean < 0.4 ? "High" : mean <= 0.85 ? "Medium" : "Low";
  const average = sum / scores.length;
  return [
    ["Average Quality Level", level],
    ["Average Risk Score", average === 0 ? "0.00" : `${fixed(average)}%`],
    ["Success Rate", `${fixed(succeeded / entries)}%`],
  ];
}

// ---- the road ------------------------------------------------------------------------------

test("a new user signs up and verifies with the code from the outbox", async () => {
  await waitForPath("/signup", 30_000);
  await typeInto("#signup-email", email);
  await typeInto("app-password-input input", password);
  await clickCss("app-checkbox .box");
  await shot("01-signup");
  await clickButton("Sign Up");
  await waitForText("Check your email!");

  const code = await readCode(service.outbox, email);
  await typeInto("#verification-code", code);
  await shot("02-verification");
  await clickButton("Verify Code");
  await waitForPath("/main");
  await session().waitForElement("app-main textarea");
  const token = await session().execute(
    "return localStorage.getItem('ov_access_token')",
  );
  assert.ok(token, "the verified user holds an access token");
});

test("a pasted list is checked through the real proxies and shown as the service saw it", async () => {
  const lines = [
    `127.0.0.1:${plain.port}`,
    "not a proxy",
    `127.0.0.1:${guarded.port}:${proxyUser.user}:${proxyUser.password}`,
    `127.0.0.1:${deadPort}`,
  ];
  const textarea = await session().waitForElement("app-main textarea");
  // Lines are typed as a user types them, Enter (the WebDriver key U+E007) between them.
  await textarea.type(lines.join("\uE007"));
  try {
    await session().waitFor(
      async () => (await textOf(".count-line")) === "3 proxies",
      { what: 'the count line "3 proxies"' },
    );
  } catch (error) {
    await shot("failed-count");
    error.message += `: it reads "${await textOf(".count-line")}"`;
    throw error;
  }
  assert.match(await textarea.attribute("class"), /valid-proxy/);
  await shot("03-pasted");

  await clickButton("Start Check");
  const started = Date.now();
  const rows = await waitForRows(3);
  const elapsed = Date.now() - started;
  console.log(`check of 3 entries shown after ${elapsed} ms`);
  await shot("04-results");

  // The service's own answers through the same proxies, asked directly with curl.
  const token = await session().execute(
    "return localStorage.getItem('ov_access_token')",
  );
  const viaPlain = await askThrough(
    `http://127.0.0.1:${plain.port}`,
    service.base,
    token,
  );
  const viaGuarded = await askThrough(
    `http://${proxyUser.user}:${proxyUser.password}@127.0.0.1:${guarded.port}`,
    service.base,
    token,
  );
  assert.equal(viaPlain.ip, "127.0.0.2");
  assert.equal(viaGuarded.ip, "127.0.0.3");

  assert.deepEqual(rows, [
    expectedRow(lines[0], viaPlain, "DE"),
    expectedRow(lines[2], viaGuarded, "NL"),
    [lines[3], "Error", "", "--", "--", "\u2014-"],
  ]);
  const cards = await readCards();
  assert.deepEqual(
    cards,
    expectedCards([viaPlain.score, viaGuarded.score], 3, 2),
  );
  shown = { rows, cards };
});

/** xdotool against the Xvfb display this test runs on; 10 s limit per call. */
function xdotool(...args) {
  return new Promise((resolve, reject) => {
    execFile("xdotool", args, { timeout: 10_000 }, (error, stdout, stderr) => {
      if (error)
        reject(
          new Error(`xdotool ${args.join(" ")}: ${error.message} ${stderr}`),
        );
      else resolve(stdout.trim());
    });
  });
}

/** The whole X screen, native dialogs included (the driver's screenshot shows the page only). */
function screenOf(name) {
  return new Promise((resolve, reject) => {
    execFile(
      "import",
      ["-window", "root", join(artifacts, `${name}.png`)],
      { timeout: 10_000 },
      (error) =>
        error ? reject(new Error(`import: ${error.message}`)) : resolve(),
    );
  });
}

/** Clicks `label`, waits for the native save dialog, types `path` into it and accepts. */
async function saveThroughDialog(label, path) {
  await clickButton(label);
  const windowId = await session().waitFor(
    async () => {
      const ids = (
        await xdotool("search", "--onlyvisible", "--name", "^Save")
      ).split("\n");
      return ids.filter(Boolean).pop();
    },
    { what: "the native save dialog", timeoutMs: 20_000, intervalMs: 250 },
  );
  await sleep(500); // the dialog maps before its name field takes keys
  await xdotool("windowfocus", "--sync", windowId);
  await xdotool("key", "ctrl+a");
  await xdotool("type", "--delay", "20", path);
  await screenOf(`05-save-dialog-${label.slice(1).toLowerCase()}`);
  await xdotool("key", "Return");
  await session().waitFor(
    () => existsSync(path) && readFileSync(path, "utf8").length > 0,
    {
      what: `the file ${path}`,
      timeoutMs: 20_000,
    },
  );
  return readFileSync(path, "utf8");
}

test("both exports are written where the native save dialog points and match the table", async () => {
  assert.ok(shown, "the check finished");
  const folder = join(home, "saved");
  mkdirSync(folder, { recursive: true });
  const json = JSON.parse(
    await saveThroughDialog(".JSON", join(folder, "results.json")),
  );
  const csv = await saveThroughDialog(".CSV", join(folder, "results.csv"));

  assert.equal(json.length, 3);
  assert.deepEqual(
    json.map((record) => [
      record.uri,
      record.ip ?? "--",
      record.score === null ? "\u2014-" : `${record.score * 100}%`,
    ]),
    shown.rows.map((row) => [row[0], row[3], row[5]]),
  );
  assert.equal(json[2].valid, true);
  assert.equal(json[2].ip, null);

  const [header, ...records] = csv.trimEnd().split("\n");
  assert.equal(header, "port,type,uri,valid,ip,ipLeakingError,quality,score");
  assert.equal(records.length, 3);
  const cells = records.map((line) => JSON.parse(`[${line}]`));
  assert.deepEqual(
    cells.map((c) => [c[2], c[4] || "--", c[6] ? capitalise(c[6]) : "--"]),
    shown.rows.map((row) => [row[0], row[3], row[4]]),
  );
});

test("after logging out and in again the finished check is restored", async () => {
  assert.ok(shown, "the check finished");
  await clickCss("a[aria-label=Account]");
  await waitForPath("/main/account");
  await shot("06-account");
  await clickButton("Log Out");
  await waitForPath("/login");
  assert.equal(
    await session().execute("return localStorage.getItem('ov_access_token')"),
    null,
  );

  await typeInto("#login-email", email);
  await typeInto("app-password-input input", password);
  await clickButton("Log In");
  await waitForPath("/main");
  const rows = await waitForRows(3, 20_000);
  assert.deepEqual(rows, shown.rows);
  assert.deepEqual(await readCards(), shown.cards);
  await shot("07-restored");
});

test("a new check under SOCKS5 goes through the SOCKS proxy with its credentials", async () => {
  await clickButton("New");
  const textarea = await session().waitForElement("app-main textarea");
  assert.equal(await textarea.property("value"), "");
  const optionXPath =
    "//label[contains(@class,'protocol-option') and normalize-space(.)='SOCKS5']";
  await clickOn(() => findXPath(optionXPath), "the SOCKS5 option");
  const option = await findXPath(optionXPath);
  await session().waitFor(
    async () => /active/.test(await option.attribute("class")),
    { what: "SOCKS5 chosen" },
  );
  const line = `socks5://${proxyUser.user}:${proxyUser.password}@127.0.0.1:${socks.port}`;
  await textarea.type(line);
  await clickButton("Start Check");
  const rows = await waitForRows(1);
  await shot("08-socks5");
  const token = await session().execute(
    "return localStorage.getItem('ov_access_token')",
  );
  const answer = await askThrough(
    line.replace("socks5://", "socks5h://"),
    service.base,
    token,
  );
  assert.equal(answer.ip, "127.0.0.4");
  assert.deepEqual(rows, [expectedRow(line, answer, "FR")]);
  assert.deepEqual(await readCards(), expectedCards([answer.score], 1, 1));
});
