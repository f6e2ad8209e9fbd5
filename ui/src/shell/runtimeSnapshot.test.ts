import { afterEach, describe, expect, test, vi } from "vitest";
import type { DownloadSnapshot } from "../client/types";
import { installShim, recordingShim } from "../testing/recordingShim";
import { RuntimeSnapshot as Runtime, type RuntimeState } from "./runtimeSnapshot";

// Every instance listens to the window's focus: each test's are disposed so
// they cannot answer the next test's events.
const made: Runtime[] = [];
class RuntimeSnapshot extends Runtime {
  constructor(...args: ConstructorParameters<typeof Runtime>) {
    super(...args);
    made.push(this);
  }
}
afterEach(() => {
  for (const runtime of made.splice(0)) runtime.dispose();
});

const job = (id: string, status = "downloading", downloadedBytes = 0) => ({
  id,
  gameId: `game-${id}`,
  status,
  downloadedBytes,
  totalBytes: 100,
  bytesPerSecond: 0,
  error: null,
  name: `Jogo ${id}`,
});

const snapshotOf = (...jobs: ReturnType<typeof job>[]): DownloadSnapshot =>
  ({ jobs, concurrency: 2, sessions: [] }) as unknown as DownloadSnapshot;

// A host whose download_list replies wait until the test releases them.
function deferredHost() {
  const pending: { resolve: (value: unknown) => void; reject: (error: unknown) => void }[] = [];
  const host = recordingShim({
    download_list: () => new Promise((resolve, reject) => pending.push({ resolve, reject })),
  });
  installShim(host.shim);
  const reads = () => host.calls.filter((call) => call.command === "download_list").length;
  return { host, pending, reads };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function started() {
  const setup = deferredHost();
  const states: RuntimeState[] = [];
  const reloads = vi.fn();
  const runtime = new RuntimeSnapshot({ reloadQueries: reloads, onChange: (state) => states.push(state) });
  runtime.start();
  await settle();
  return { ...setup, runtime, states, reloads };
}

describe("runtimeSnapshot", () => {
  test("subscribes to the four events, then reads once", async () => {
    const { host, reads } = await started();
    expect(host.operations.filter((op) => op.name === "listen").map((op) => op.args[0])).toEqual([
      "download-progress",
      "session-changed",
      "library-changed",
      "runtime-resync",
    ]);
    expect(reads()).toBe(1);
  });

  test("five stateChanged events during one read: exactly one more read, a query reload for each", async () => {
    const { host, pending, reads, reloads, runtime } = await started();
    for (let index = 0; index < 5; index++) host.emit("download-progress", { type: "stateChanged", job: job("a") });
    expect(reloads).toHaveBeenCalledTimes(5);
    expect(reads()).toBe(1);
    pending[0]!.resolve(snapshotOf(job("a")));
    await settle();
    expect(reads()).toBe(2);
    pending[1]!.resolve(snapshotOf(job("a", "ready")));
    await settle();
    expect(reads()).toBe(2);
    expect(runtime.current().snapshot?.jobs[0]?.status).toBe("ready");
  });

  test("progress: a read while one runs or before the first snapshot, a merge afterwards, nothing for an unknown job", async () => {
    const { host, pending, reads, runtime, reloads } = await started();
    host.emit("download-progress", { type: "progress", job: job("a", "downloading", 10) });
    expect(reads()).toBe(1);
    pending[0]!.resolve(snapshotOf(job("a"), job("b")));
    await settle();
    expect(reads()).toBe(2);
    pending[1]!.resolve(snapshotOf(job("a"), job("b")));
    await settle();

    host.emit("download-progress", { type: "progress", job: job("a", "downloading", 40) });
    expect(reads()).toBe(2);
    const merged = runtime.current().snapshot!;
    expect(merged.jobs.map((entry) => entry.downloadedBytes)).toEqual([40, 0]);
    expect(merged.jobs[0]!.name).toBe("Jogo a");

    host.emit("download-progress", { type: "progress", job: job("zzz", "downloading", 99) });
    expect(runtime.current().snapshot).toBe(merged);
    expect(reads()).toBe(2);
    expect(reloads).not.toHaveBeenCalled();
  });

  test("managerError and restarted fill the error and the notice without a read", async () => {
    const { host, pending, reads, runtime } = await started();
    pending[0]!.resolve(snapshotOf());
    await settle();
    host.emit("download-progress", { type: "managerError", error: { code: "X", message: "Falhou." } });
    host.emit("download-progress", { type: "restarted", jobId: "a", artifactId: "b", reason: "Recomeçou." });
    expect(runtime.current()).toMatchObject({ error: { code: "X", message: "Falhou." }, notice: "Recomeçou." });
    expect(reads()).toBe(1);
    runtime.clearError();
    runtime.clearNotice();
    expect(runtime.current()).toMatchObject({ error: null, notice: null });
  });

  test("session events: a bare Session reads without touching the error; an error event sets it", async () => {
    const { host, pending, reads, runtime, reloads } = await started();
    pending[0]!.resolve(snapshotOf());
    await settle();
    host.emit("session-changed", { id: "s", gameId: "g", status: "running", startedAt: "", error: null, exitCode: null });
    await settle();
    expect(reads()).toBe(2);
    expect(reloads).toHaveBeenCalledTimes(1);
    expect(runtime.current().error).toBeNull();
    pending[1]!.resolve(snapshotOf());
    await settle();
    host.emit("session-changed", { type: "error", error: { code: "SESSION", message: "Parou." } });
    expect(runtime.current().error).toEqual({ code: "SESSION", message: "Parou." });
    expect(reads()).toBe(3);
  });

  test("library-changed, runtime-resync and window focus read and reload", async () => {
    const { host, pending, reads, reloads } = await started();
    pending[0]!.resolve(snapshotOf());
    await settle();
    host.emit("library-changed", null);
    await settle();
    pending[1]!.resolve(snapshotOf());
    await settle();
    host.emit("runtime-resync", null);
    await settle();
    pending[2]!.resolve(snapshotOf());
    await settle();
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(reads()).toBe(4);
    expect(reloads).toHaveBeenCalledTimes(3);
  });

  test("a failed read sets the error and ends the loop; the next request starts it again", async () => {
    const { pending, reads, runtime } = await started();
    pending[0]!.reject({ code: "DATABASE_ERROR", message: "Banco." });
    await settle();
    expect(runtime.current().error).toEqual({ code: "DATABASE_ERROR", message: "Banco." });
    runtime.refresh();
    await settle();
    expect(reads()).toBe(2);
  });

  test("a failed subscription becomes the error and no read happens", async () => {
    const host = recordingShim();
    host.shim.listen = async (event) => {
      if (event === "session-changed") throw { code: "EVENTS", message: "Sem eventos." };
      return 1;
    };
    installShim(host.shim);
    const runtime = new RuntimeSnapshot({ reloadQueries: () => undefined, onChange: () => undefined });
    runtime.start();
    await settle();
    expect(runtime.current().error).toEqual({ code: "EVENTS", message: "Sem eventos." });
    expect(host.calls).toEqual([]);
  });

  test("after dispose late events and results are ignored and a late subscription is removed", async () => {
    const host = recordingShim({ download_list: () => snapshotOf(job("a")) });
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const listen = host.shim.listen.bind(host.shim);
    host.shim.listen = async (event, handler) => {
      if (event === "runtime-resync") await gate;
      return listen(event, handler);
    };
    installShim(host.shim);
    const changes = vi.fn();
    const reloads = vi.fn();
    const runtime = new RuntimeSnapshot({ reloadQueries: reloads, onChange: changes });
    runtime.start();
    await settle();
    runtime.dispose();
    expect(host.operations.filter((op) => op.name === "unlisten")).toHaveLength(3);
    release();
    await settle();
    expect(host.operations.filter((op) => op.name === "unlisten")).toHaveLength(4);
    expect(host.listeners.size).toBe(0);
    host.emit("library-changed", null);
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(changes).not.toHaveBeenCalled();
    expect(reloads).not.toHaveBeenCalled();
    expect(host.calls).toEqual([]);
  });
});
