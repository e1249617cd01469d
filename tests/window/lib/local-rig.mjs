// The pieces an end-to-end run starts around the real window: the online service on its
// local default address with a data folder, address database and configuration of its own,
// and real HTTP proxies (tinyproxy) that leave from their own loopback addresses, so that each
// has an exit address of its own and none of them is the caller's. Every process is started
// here and ended here by its process id; every wait has a time limit.
import { spawn, execFile } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";

import { freePort } from "./kestrilo-driver.mjs";

export { freePort };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function portOpen(port, host = "127.0.0.1") {
  return new Promise((resolve) => {
    const socket = connect({ port, host });
    const done = (open) => {
      socket.destroy();
      resolve(open);
    };
    socket.setTimeout(1000, () => done(false));
    socket.once("connect", () => done(true));
    socket.once("error", () => done(false));
  });
}

/** A child process with its output kept, ended by its id. */
class Child {
  constructor(name, command, args, options = {}) {
    this.name = name;
    this.output = [];
    this.process = spawn(command, args, {
      stdio: ["ignore", "pipe", "pipe"],
      ...options,
    });
    this.process.stdout.on("data", (chunk) =>
      this.output.push(chunk.toString()),
    );
    this.process.stderr.on("data", (chunk) =>
      this.output.push(chunk.toString()),
    );
    this.exited = new Promise((resolve) => this.process.once("exit", resolve));
    this.process.once("error", (error) =>
      this.output.push(`spawn failed: ${error.message}\n`),
    );
  }

  get pid() {
    return this.process.pid;
  }

  running() {
    return this.process.exitCode === null && this.process.signalCode === null;
  }

  async waitForPort(port, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (!this.running()) {
        throw new Error(`${this.name} ended early:\n${this.output.join("")}`);
      }
      if (await portOpen(port)) return;
      await sleep(100);
    }
    throw new Error(
      `${this.name} did not listen on ${port} within ${timeoutMs} ms`,
    );
  }

  async stop() {
    if (!this.running()) return;
    this.process.kill("SIGTERM");
    await Promise.race([this.exited, sleep(3000)]);
    if (this.running()) {
      this.process.kill("SIGKILL");
      await Promise.race([this.exited, sleep(2000)]);
    }
  }
}

/** Waits until `child` listens on `port`; a child that does not is ended before the error. */
async function listening(child, port, timeoutMs) {
  try {
    await child.waitForPort(port, timeoutMs);
  } catch (error) {
    await child.stop();
    throw error;
  }
}

function run(command, args, timeoutMs = 20_000) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { timeout: timeoutMs }, (error, stdout, stderr) => {
      if (error)
        reject(
          new Error(
            `${command} ${args.join(" ")}: ${error.message}\n${stderr}`,
          ),
        );
      else resolve(stdout);
    });
  });
}

/**
 * The service on 127.0.0.1:8787 (the build's local default, so the program needs no other
 * setting; the caller runs in a network namespace of its own, where that port is free).
 * `locations`: exit address -> {country_code, city} for the address database.
 */
export async function startService({
  bin,
  dir,
  locations,
  timeoutMs = 30_000,
}) {
  const data = join(dir, "service-data");
  mkdirSync(data, { recursive: true });
  const description = {
    databaseType: "Kestrilo-Test-City",
    description: "loopback exit addresses of the end-to-end run",
    networks: Object.entries(locations).map(([address, data]) => ({
      network: `${address}/32`,
      data,
    })),
  };
  writeFileSync(join(dir, "city.json"), JSON.stringify(description));
  await run(join(bin, "kestrilo-mmdb-writer"), [
    join(dir, "city.mmdb"),
    join(dir, "city.json"),
  ]);
  writeFileSync(
    join(dir, "service.json"),
    JSON.stringify({
      geo: { databases: [join(dir, "city.mmdb")] },
      ip: { requireAccessToken: true },
    }),
  );
  const service = new Child("kestrilo-service", join(bin, "kestrilo-service"), [
    "--config",
    join(dir, "service.json"),
    "--listen",
    "127.0.0.1",
    "--port",
    "8787",
    "--data-dir",
    data,
  ]);
  service.base = "http://127.0.0.1:8787";
  service.outbox = join(data, "outbox");
  await listening(service, 8787, timeoutMs);
  return service;
}

/** The verification code of the newest mail to `email` in the service's outbox. */
export async function readCode(outbox, email, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    let names = [];
    try {
      names = readdirSync(outbox)
        .filter((name) => name.endsWith(".eml"))
        .sort();
    } catch {
      // the folder appears with the first mail
    }
    for (const name of names.reverse()) {
      const text = readFileSync(join(outbox, name), "utf8");
      const code = /verification code is (\d{6})\./.exec(text);
      if (code && text.includes(email)) return code[1];
    }
    await sleep(200);
  }
  throw new Error(
    `no verification code for ${email} in ${outbox} within ${timeoutMs} ms`,
  );
}

/**
 * tinyproxy on a free port of 127.0.0.1 whose outgoing connections leave from `exitAddress`
 * (another loopback address), optionally asking for basic credentials; `announce` false keeps
 * it from adding its Via header, which the service counts against an exit.
 */
export async function startTinyproxy({
  dir,
  exitAddress,
  credentials,
  announce = true,
  timeoutMs = 15_000,
}) {
  const port = await freePort();
  const lines = [
    `Port ${port}`,
    "Listen 127.0.0.1",
    `Bind ${exitAddress}`,
    "Timeout 30",
    "MaxClients 50",
    "Allow 127.0.0.1",
    "LogLevel Critical",
  ];
  if (credentials)
    lines.push(`BasicAuth ${credentials.user} ${credentials.password}`);
  if (!announce) lines.push("DisableViaHeader Yes");
  const config = join(dir, `tinyproxy-${port}.conf`);
  writeFileSync(config, lines.join("\n") + "\n");
  const proxy = new Child(`tinyproxy on ${port}`, "tinyproxy", [
    "-d",
    "-c",
    config,
  ]);
  proxy.port = port;
  proxy.exitAddress = exitAddress;
  await listening(proxy, port, timeoutMs);
  return proxy;
}

/** microsocks on a free port of 127.0.0.1, leaving from `exitAddress`, with credentials. */
export async function startMicrosocks({
  exitAddress,
  credentials,
  timeoutMs = 15_000,
}) {
  const port = await freePort();
  const args = ["-i", "127.0.0.1", "-p", String(port), "-b", exitAddress];
  if (credentials)
    args.push("-u", credentials.user, "-P", credentials.password);
  const proxy = new Child(`microsocks on ${port}`, "microsocks", args);
  proxy.port = port;
  proxy.exitAddress = exitAddress;
  await listening(proxy, port, timeoutMs);
  return proxy;
}

/** What the service answers when asked through `proxyUrl` with `token` (curl, 10 s limit). */
export async function askThrough(proxyUrl, serviceBase, token) {
  const out = await run("curl", [
    "-sS",
    "--fail",
    "--max-time",
    "10",
    "--proxy",
    proxyUrl,
    "-H",
    `Authorization: Bearer ${token}`,
    `${serviceBase}/api/ip`,
  ]);
  return JSON.parse(out);
}

/** Ends every child by its id, in reverse order of starting. */
export async function stopAll(children) {
  for (const child of [...children].reverse()) {
    if (child) await child.stop().catch(() => undefined);
  }
}
