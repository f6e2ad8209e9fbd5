// The client against the router's own table of commands, exported by the
// native build: every function sends a command of that table with exactly
// the keys the router reads.
import { readFileSync } from "node:fs";
import { beforeAll, beforeEach, describe, expect, test } from "vitest";
import { installShim, recordingShim, type RecordedCall } from "../src/testing/recordingShim";

interface ExportedCommand {
  name: string;
  keys: string[];
}

function keyOf(argument: unknown): string {
  if (typeof argument === "string") return argument;
  if (typeof argument === "object" && argument !== null) {
    const record = argument as Record<string, unknown>;
    const key = record.key ?? record.name;
    if (typeof key === "string") return key;
  }
  throw new Error(`argumento sem nome na tabela exportada: ${JSON.stringify(argument)}`);
}

function readExport(path: string): ExportedCommand[] {
  const parsed: unknown = JSON.parse(readFileSync(path, "utf8"));
  const rows = Array.isArray(parsed) ? parsed : (parsed as { commands?: unknown }).commands;
  if (!Array.isArray(rows)) throw new Error(`${path}: sem lista de comandos`);
  return rows.map((row: Record<string, unknown>) => {
    const argumentsOf = row.arguments ?? row.args ?? [];
    if (typeof row.name !== "string" || !Array.isArray(argumentsOf)) {
      throw new Error(`${path}: linha inválida ${JSON.stringify(row)}`);
    }
    return { name: row.name, keys: argumentsOf.map(keyOf) };
  });
}

// A sample call of every client function, with distinct values so that each
// value can be traced to its key.
const samples: Record<string, unknown[]> = {
  getUpdateState: [],
  checkUpdate: [],
  downloadUpdate: [],
  cancelUpdate: [],
  installUpdate: [],
  closeApp: [],
  getAccessState: [],
  connectAccess: ["mvx_token"],
  disconnectAccess: [],
  getCatalogState: [],
  syncCatalog: [],
  queryGames: [{ query: "mario", page: 1, pageSize: 48 }],
  getGame: ["game-1"],
  listConsoles: [],
  setFavorite: ["game-2", true],
  listDownloads: [],
  enqueueDownload: ["game-3"],
  pauseDownload: ["job-1"],
  resumeDownload: ["job-2"],
  refreshDownload: ["job-3"],
  cancelDownload: ["job-4"],
  removeDownloads: [["job-5", "job-6"]],
  clearDownloads: [["ready", "canceled"]],
  moveDownload: ["job-7", 3],
  prioritizeDownload: ["job-8"],
  setDownloadConcurrency: [4],
  getGameState: ["game-4"],
  prepareGame: ["game-5"],
  uninstallGame: ["game-6"],
  launchGame: ["game-7"],
  configureEmulator: ["snes"],
  stopSession: ["session-1"],
  listEmulatorProfiles: [],
  registerEmulator: ["psp", "/opt/ppsspp", null, "1.17"],
  importSystemFile: ["psx", "/tmp/scph1001.bin"],
  prepareEmulatorPackages: ["ps2", [{ kind: "file", path: "/tmp/pcsx2.7z" }]],
  cancelEmulatorPreparation: [],
};

let exported: ExportedCommand[];
let client: Record<string, (...args: unknown[]) => Promise<unknown>>;
let calls: RecordedCall[];

beforeAll(async () => {
  const path = process.env.LAUNCHER_COMMAND_TABLE;
  if (!path) throw new Error("LAUNCHER_COMMAND_TABLE não aponta para a tabela de comandos exportada pelo build");
  exported = readExport(path);
  client = (await import("../src/client/commands")).commandClient as typeof client;
});

beforeEach(() => {
  const host = recordingShim();
  installShim(host.shim);
  calls = host.calls;
});

describe("command client against the router's table", () => {
  test("the table has 37 distinct commands and the client one function for each", () => {
    expect(exported).toHaveLength(37);
    expect(new Set(exported.map((row) => row.name)).size).toBe(37);
    expect(Object.keys(client).sort()).toEqual(Object.keys(samples).sort());
  });

  test("every function sends its command with exactly the table's keys, values unchanged", async () => {
    const sent = new Map<string, { fn: string; call: RecordedCall; sample: unknown[] }>();
    for (const [fn, sample] of Object.entries(samples)) {
      calls.length = 0;
      await client[fn]!(...sample);
      expect(calls, fn).toHaveLength(1);
      const call = calls[0]!;
      expect(sent.has(call.command), `${call.command} sent by two functions`).toBe(false);
      sent.set(call.command, { fn, call, sample });
    }
    expect([...sent.keys()].sort()).toEqual(exported.map((row) => row.name).sort());

    for (const row of exported) {
      const { fn, call, sample } = sent.get(row.name)!;
      if (row.keys.length === 0) {
        expect(call.argumentCount, `${fn} sends no argument object`).toBe(0);
        continue;
      }
      expect(Object.keys(call.args ?? {}).sort(), fn).toEqual([...row.keys].sort());
      expect(Object.values(call.args ?? {}), fn).toEqual(row.keys.map((_, index) => sample[index]));
    }
  });

  test("removeDownloads with no ids still sends an empty list", async () => {
    calls.length = 0;
    await client.removeDownloads!([]);
    expect(calls).toEqual([{ command: "download_remove", args: { ids: [] }, argumentCount: 1 }]);
  });
});
