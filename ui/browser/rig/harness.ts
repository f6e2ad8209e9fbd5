// The real-backend mode: a Backend that forwards every command to the native
// command harness (`launcher-harness`) run against the development catalog
// server, and pushes the harness's events into the page through `emit`.
//
// The dev server makes its catalog (real archives) at start, which takes long
// on a busy machine, so a test file starts one and shares it; every test gets
// its own harness on a fresh data folder, so tests share no state. `close`
// ends the harness and removes the folder. Framework operations (events,
// window, dialogs) stay with the scenario's stand-ins, and every call lands in
// the scenario's call log, so `app.backend.waitForCall` works in both modes.
//
//   const catalog = catalogDevServer();            // in a test file, once
//   const app = await rig.openApp({
//     ...harnessPage,
//     backend: (scenario) => harnessBackend(scenario, { catalogAddress: catalog.address() }),
//   });
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll } from "vitest";
import type { Backend, Call, Emit, Envelope, ScenarioBackend } from "./backend";

// How long a child gets to end on its own before it is killed.
const patienceMs = 10_000;

// Children still running when the test process leaves (a test that timed out
// while its page was opening) are killed rather than left behind, and their
// data folders go with them.
const running = new Set<ChildProcess>();
const folders = new Set<string>();
process.once("exit", () => {
  for (const child of running) child.kill("SIGKILL");
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
});

function track(child: ChildProcess): ChildProcess {
  running.add(child);
  child.once("exit", () => running.delete(child));
  return child;
}

function ended(child: ChildProcess, stop: NodeJS.Signals | null, then: NodeJS.Signals): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill(then), patienceMs);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    if (stop) child.kill(stop);
  });
}

export function harnessAvailable(): boolean {
  return Boolean(process.env.LAUNCHER_HARNESS && process.env.LAUNCHER_CATALOG_DEV_SERVER);
}

// What the page needs besides the backend: the development policy and the
// dev server's art let through (it is the only server on 127.0.0.1 the page
// is told about).
export const harnessPage = {
  devPolicy: true,
  passes: (url: URL) => url.hostname === "127.0.0.1",
};

export interface CatalogDevServer {
  // The server's address, with the trailing "/" the harness expects.
  address(): string;
}

// Starts catalog-dev-server (LAUNCHER_CATALOG_DEV_SERVER) on a free port before
// the file's tests and stops it after them; nothing when the harness is absent.
export function catalogDevServer(startTimeoutMs = 180_000): CatalogDevServer {
  let child: ChildProcess | undefined;
  let address: string | undefined;
  beforeAll(async () => {
    const executable = process.env.LAUNCHER_CATALOG_DEV_SERVER;
    if (!harnessAvailable() || !executable) return;
    const output: string[] = [];
    // A port found free here may be taken before the server binds it; then
    // another is tried.
    for (let attempt = 0; attempt < 3 && !address; attempt++) {
      const port = await freePort();
      child = track(spawn(executable, ["--port", String(port)], { stdio: ["ignore", "pipe", "pipe"] }));
      if (await firstLine(child, (line) => line.startsWith("Ctrl+C"), output, startTimeoutMs)) {
        address = `http://127.0.0.1:${port}/`;
      } else {
        await ended(child, "SIGKILL", "SIGKILL");
      }
    }
    if (!address) throw new Error(`rig: catalog-dev-server did not start: ${output.slice(-3).join(" | ")}`);
  }, startTimeoutMs + 10_000);
  afterAll(async () => {
    if (child) await ended(child, "SIGTERM", "SIGKILL");
  }, patienceMs + 5_000);
  return {
    address() {
      if (!address) throw new Error("rig: catalog-dev-server is not running (use it inside tests)");
      return address;
    },
  };
}

export interface HarnessOptions {
  // The harness executable; CMake passes its path in LAUNCHER_HARNESS.
  executable?: string;
  // Address of the running catalog-dev-server (see catalogDevServer).
  catalogAddress: string;
}

type HarnessLine =
  | { id: number; value: unknown }
  | { id: number; error: { code: string; message: string } }
  | { id: number; rejection: string }
  | { event: string; payload: unknown }
  | { dialog: { title: string; message: string } };

export class HarnessBackend implements Backend {
  // Failure dialogs the native side showed (the harness dismisses them).
  readonly dialogs: { title: string; message: string }[] = [];
  // Lines the harness wrote that were not answers, events or dialogs, and its
  // standard error: kept for the failure message of a test.
  readonly stray: string[] = [];

  private readonly dataFolder = mkdtempSync(join(tmpdir(), "launcher-rig-"));
  private readonly pending = new Map<number, (envelope: Envelope) => void>();
  private readonly harness: ChildProcess;
  private emit: Emit | undefined;
  private nextId = 1;
  private closed = false;

  constructor(
    private readonly scenario: ScenarioBackend,
    options: HarnessOptions,
  ) {
    const executable = options.executable ?? process.env.LAUNCHER_HARNESS;
    folders.add(this.dataFolder);
    if (!executable) throw new Error("rig: LAUNCHER_HARNESS does not name the command harness");
    this.harness = track(spawn(executable, [this.dataFolder, options.catalogAddress], { stdio: ["pipe", "pipe", "pipe"] }));
    createInterface({ input: this.harness.stdout! }).on("line", (line) => this.receive(line));
    createInterface({ input: this.harness.stderr! }).on("line", (line) => this.stray.push(`stderr: ${line}`));
    this.harness.once("exit", (code, signal) => this.settleAll(`rig: the harness ended (${signal ?? code})`));
    // A write after the harness ended is answered by the exit above.
    this.harness.stdin!.on("error", () => undefined);
  }

  attach(emit: Emit): void {
    this.emit = emit;
  }

  handle(call: Call): Promise<Envelope> {
    if (call.kind === "operation") return this.scenario.handle(call);
    this.scenario.record(call);
    if (this.closed || this.harness.exitCode !== null || this.harness.signalCode !== null) {
      return Promise.resolve({ ok: false, error: "rig: the harness is not running" });
    }
    const id = this.nextId++;
    const request: Record<string, unknown> = { id, name: call.name };
    if (call.args !== undefined) request.args = call.args;
    return new Promise<Envelope>((resolve) => {
      this.pending.set(id, resolve);
      this.harness.stdin!.write(`${JSON.stringify(request)}\n`);
    });
  }

  // Ends the harness's input: it answers what it read, drains its work and
  // exits; one that outstays its patience is killed.
  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    this.harness.stdin!.end();
    await ended(this.harness, null, "SIGKILL");
    this.settleAll("rig: the harness ended");
    rmSync(this.dataFolder, { recursive: true, force: true });
    folders.delete(this.dataFolder);
  }

  private settleAll(reason: string): void {
    for (const resolve of this.pending.values()) resolve({ ok: false, error: reason });
    this.pending.clear();
  }

  private receive(text: string): void {
    let line: HarnessLine;
    try {
      line = JSON.parse(text) as HarnessLine;
    } catch {
      this.stray.push(text);
      return;
    }
    if ("event" in line) {
      void this.emit?.(line.event, line.payload).catch(() => undefined);
    } else if ("dialog" in line) {
      this.dialogs.push(line.dialog);
    } else if ("id" in line && this.pending.has(line.id)) {
      const resolve = this.pending.get(line.id)!;
      this.pending.delete(line.id);
      if ("value" in line) resolve({ ok: true, value: line.value });
      else if ("error" in line) resolve({ ok: false, error: line.error });
      else resolve({ ok: false, error: line.rejection });
    } else {
      this.stray.push(text);
    }
  }
}

export function harnessBackend(scenario: ScenarioBackend, options: HarnessOptions): HarnessBackend {
  return new HarnessBackend(scenario, options);
}

// Resolves true at the first standard output line that matches, false when
// the child ends or the time runs out first; standard error goes to `output`.
function firstLine(child: ChildProcess, match: (line: string) => boolean, output: string[], timeoutMs: number): Promise<boolean> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), timeoutMs);
    createInterface({ input: child.stderr! }).on("line", (line) => output.push(line));
    createInterface({ input: child.stdout! }).on("line", (line) => {
      if (match(line)) {
        clearTimeout(timer);
        resolve(true);
      }
    });
    child.once("exit", () => {
      clearTimeout(timer);
      resolve(false);
    });
  });
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolve(port));
    });
  });
}
