// The client against the router's own table of commands, exported by the
// native build: every function sends a command of that table with exactly
// the keys the router reads, each value of the kind the router accepts.
// LAUNCHER_COMMAND_TABLE names the export; without it the copy kept beside
// this file is read (the build points at the fresh export once it has one).
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeAll, beforeEach, describe, expect, test } from "vitest";
import { installShim, recordingShim, type RecordedCall } from "../src/testing/recordingShim";
import { loadResultTypes, type ResultTypes } from "./resultTypes";

interface ExportedArgument {
  key: string;
  type: "string" | "boolean" | "integer" | "array" | "object";
  nullable: boolean;
  optional: boolean;
  minimum?: number;
  maximum?: number;
  items?: { type: string; enum?: string[]; record?: string };
  record?: string;
}

interface ExportedCommand {
  name: string;
  arguments: ExportedArgument[];
  keys: string[];
  result: string;
}

const checkedInCopy = resolve(import.meta.dirname, "command-table.json");

interface Export {
  commands: ExportedCommand[];
  events: string[];
  // One value of every result record, written as the router's bodies write it.
  records: Record<string, unknown>;
}

function readExport(path: string): Export {
  const parsed = JSON.parse(readFileSync(path, "utf8")) as {
    format?: unknown;
    commands?: unknown;
    events?: unknown;
    records?: unknown;
  };
  if (parsed.format !== "launcher-command-table/1") throw new Error(`${path}: unknown format ${String(parsed.format)}`);
  if (!Array.isArray(parsed.commands) || !Array.isArray(parsed.events)) throw new Error(`${path}: no command list`);
  if (typeof parsed.records !== "object" || parsed.records === null) throw new Error(`${path}: no result records`);
  const commands = parsed.commands.map((row: { name?: unknown; arguments?: unknown; result?: unknown }) => {
    if (typeof row.name !== "string" || !Array.isArray(row.arguments) || typeof row.result !== "string") {
      throw new Error(`${path}: malformed row ${JSON.stringify(row)}`);
    }
    const args = row.arguments as ExportedArgument[];
    return { name: row.name, arguments: args, keys: args.map((argument) => argument.key), result: row.result };
  });
  return { commands, events: parsed.events as string[], records: parsed.records as Record<string, unknown> };
}

// Whether `value` is a value the router reads for `argument`; records are
// read by their own rules on the native side, so an object is enough here.
function accepts(argument: ExportedArgument, value: unknown): boolean {
  if (value === null || value === undefined) return argument.nullable;
  switch (argument.type) {
    case "string":
      return typeof value === "string";
    case "boolean":
      return typeof value === "boolean";
    case "integer":
      return (
        Number.isInteger(value) &&
        (argument.minimum === undefined || (value as number) >= argument.minimum) &&
        (argument.maximum === undefined || (value as number) <= argument.maximum)
      );
    case "object":
      return typeof value === "object" && !Array.isArray(value);
    case "array":
      return (
        Array.isArray(value) &&
        value.every((item) =>
          argument.items?.type === "string"
            ? typeof item === "string" && (argument.items.enum === undefined || argument.items.enum.includes(item))
            : typeof item === "object" && item !== null,
        )
      );
  }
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
let records: Record<string, unknown>;
let client: Record<string, (...args: unknown[]) => Promise<unknown>>;
let calls: RecordedCall[];

beforeAll(async () => {
  ({ commands: exported, records } = readExport(process.env.LAUNCHER_COMMAND_TABLE || checkedInCopy));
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
      for (const argument of row.arguments) {
        expect(accepts(argument, call.args?.[argument.key]), `${fn}: ${argument.key}`).toBe(true);
      }
    }
  });

  test("removeDownloads with no ids still sends an empty list", async () => {
    calls.length = 0;
    await client.removeDownloads!([]);
    expect(calls).toEqual([{ command: "download_remove", args: { ids: [] }, argumentCount: 1 }]);
  });
});

// What a success answers, as the table names it; "none" (the command ends the
// program instead) is typed as null like the commands that answer null.
const primitiveResults = new Set(["null", "none", "string", "integer"]);

describe("client answers against what the router's bodies write", () => {
  let types: ResultTypes;
  beforeAll(() => {
    types = loadResultTypes(resolve(import.meta.dirname, ".."));
  }, 60_000);

  async function commandOf(fn: string): Promise<string> {
    calls.length = 0;
    await client[fn]!(...samples[fn]!);
    return calls[0]!.command;
  }

  test("every function's answer is typed as the record the table names", async () => {
    for (const fn of Object.keys(samples)) {
      const name = await commandOf(fn);
      const result = exported.find((command) => command.name === name)!.result;
      expect(types.resultOf(fn), fn).toBe(result === "none" ? "null" : result);
    }
  });

  test("every record the table answers with is exported with a sample, and declared by the client", () => {
    for (const row of exported) {
      const record = row.result.replace(/\[\]$/, "");
      if (primitiveResults.has(record)) continue;
      expect(Object.keys(records), row.name).toContain(record);
    }
    for (const name of Object.keys(records)) expect(types.hasRecord(name), name).toBe(true);
  });

  test("every key the client's records read is written, with a kind its type allows", () => {
    const problems = Object.entries(records).flatMap(([name, sample]) => types.mismatches(name, sample));
    expect(problems).toEqual([]);
  });
});
