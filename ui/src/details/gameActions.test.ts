import { describe, expect, test } from "vitest";
import type { DownloadSnapshot, GameState, NamedDownload, Session } from "../client/types";
import { actionTable, activeJobOf, changeKey, historyLine, runningSessionOf } from "./gameActions";

const job = (id: string, gameId: string, status: NamedDownload["status"]): NamedDownload => ({
  id,
  gameId,
  status,
  downloadedBytes: 0,
  totalBytes: null,
  bytesPerSecond: 0,
  error: null,
  name: "Jogo",
  consoleSlug: "snes",
  coverUrl: null,
  addedAt: "2026-10-05T14:00:00Z",
  updatedAt: "2026-10-05T14:00:00Z",
});

const session = (id: string, gameId: string | null, extra: Partial<Session> = {}): Session => ({
  id,
  gameId,
  status: "running",
  startedAt: "2026-10-05T17:05:00Z",
  error: null,
  exitCode: null,
  ...extra,
});

const notInstalled: GameState = { installed: false, canInstall: true, preparation: null, issue: null, history: [] };
const installed = (ready: boolean): GameState => ({
  installed: true,
  canInstall: false,
  preparation: { ready, issues: ready ? [] : [{ code: "EMULATOR_MISSING", message: "Emulador ausente." }] },
  issue: null,
  history: [],
});

describe("the game's job, session and change key", () => {
  const snapshot: DownloadSnapshot = {
    jobs: [job("j1", "g1", "ready"), job("j2", "g2", "downloading"), job("j3", "g1", "canceled"), job("j4", "g1", "paused")],
    concurrency: 2,
    sessions: [session("s1", "g2"), session("s2", null)],
  };

  test("the active job skips ready and canceled jobs; the session is the game's", () => {
    expect(activeJobOf(snapshot, "g1")?.id).toBe("j4");
    expect(activeJobOf(snapshot, "g3")).toBeNull();
    expect(runningSessionOf(snapshot, "g2")?.id).toBe("s1");
    expect(runningSessionOf(snapshot, "g1")).toBeNull();
    expect(activeJobOf(null, "g1")).toBeNull();
  });

  test("the change key lists every status of the game's jobs and its session", () => {
    expect(changeKey(snapshot, "g1")).toBe("ready,canceled,paused:");
    expect(changeKey(snapshot, "g2")).toBe("downloading:s1");
    expect(changeKey(null, "g1")).toBe(":");
  });
});

describe("the action table", () => {
  test.each([
    {
      name: "downloading with canInstall follows the download instead of installing",
      state: notInstalled,
      job: job("j", "g", "downloading"),
      session: null,
      expected: { install: { kind: "follow", status: "downloading" }, play: null, uninstallBlocked: false },
    },
    {
      name: "installable and not queued offers the install",
      state: notInstalled,
      job: null,
      session: null,
      expected: { install: { kind: "install" }, play: null, uninstallBlocked: false },
    },
    {
      name: "not installable offers nothing",
      state: { ...notInstalled, canInstall: false, issue: { code: "ACCESS_REQUIRED", message: "Conecte." } },
      job: null,
      session: null,
      expected: { install: null, play: null, uninstallBlocked: false },
    },
    {
      name: "a running session stops the game and blocks the uninstall, whatever the preparation says",
      state: installed(false),
      job: null,
      session: session("s9", "g"),
      expected: { install: null, play: { kind: "stop", sessionId: "s9" }, uninstallBlocked: true },
    },
    {
      name: "ready to play",
      state: installed(true),
      job: null,
      session: null,
      expected: { install: null, play: { kind: "play" }, uninstallBlocked: false },
    },
    {
      name: "installed but not prepared",
      state: installed(false),
      job: null,
      session: null,
      expected: { install: null, play: { kind: "prepare" }, uninstallBlocked: false },
    },
  ])("$name", ({ state, job: active, session: running, expected }) => {
    expect(actionTable(state, active, running)).toEqual(expected);
  });
});

describe("the history line", () => {
  test.each([
    { session: session("s", "g"), line: "Jogo em execução." },
    { session: session("s", "g", { status: "ended", exitCode: 0 }), line: "Última sessão: 05/10/2026, 14:05:00." },
    {
      session: session("s", "g", { status: "ended", exitCode: 3 }),
      line: "Última sessão: 05/10/2026, 14:05:00. Encerrado com código 3.",
    },
    {
      session: session("s", "g", { status: "failed", exitCode: 3, error: { code: "SESSION_FORCED", message: "Forçado." } }),
      line: "Última sessão: 05/10/2026, 14:05:00. Forçado. Encerrado com código 3.",
    },
    { session: session("s", "g", { status: "ended", exitCode: null }), line: "Última sessão: 05/10/2026, 14:05:00." },
  ])("$line", ({ session: last, line }) => {
    expect(historyLine(last)).toBe(line);
  });
});
