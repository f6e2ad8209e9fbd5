import { afterEach, describe, expect, test, vi } from "vitest";
import { defaultLibraryPreferences, readLibraryPreferences, writeLibraryPreferences } from "./preferences";

const storageWith = (text: string | null) => () => ({ getItem: () => text }) as unknown as Storage;

afterEach(() => vi.restoreAllMocks());

describe("library preferences", () => {
  test.each([
    {
      stored: JSON.stringify({ view: "mosaic", sort: { all: "size-desc", installed: "fastest" }, extra: 1 }),
      expected: { view: "grid", sort: { all: "size-desc", favorites: "name-asc", installed: "recently-played" } },
      warnings: ["Visualização da biblioteca inválida; usando a padrão.", "Ordem da biblioteca inválida (installed); usando a padrão."],
    },
    { stored: "null", expected: defaultLibraryPreferences(), warnings: [] },
    { stored: "[]", expected: defaultLibraryPreferences(), warnings: [] },
    { stored: null, expected: defaultLibraryPreferences(), warnings: [] },
    {
      stored: "{not json",
      expected: defaultLibraryPreferences(),
      warnings: ["Não foi possível ler as preferências da biblioteca; usando as padrões."],
    },
    {
      stored: JSON.stringify({ view: "list", sort: { favorites: "console" } }),
      expected: { view: "list", sort: { all: "name-asc", favorites: "console", installed: "recently-played" } },
      warnings: [],
    },
  ])("$stored", ({ stored, expected, warnings }) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(readLibraryPreferences(storageWith(stored))).toEqual(expected);
    expect(warn.mock.calls.map((call) => call[0])).toEqual(warnings);
  });

  test("an unreadable store warns and gives the defaults", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const broken = () => {
      throw new Error("no storage");
    };
    expect(readLibraryPreferences(broken)).toEqual(defaultLibraryPreferences());
    expect(warn).toHaveBeenCalledWith("Não foi possível ler as preferências da biblioteca; usando as padrões.");
  });

  test("writing stores the whole object; a failing write only warns", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const written: string[] = [];
    const preferences = { ...defaultLibraryPreferences(), view: "compact" as const };
    writeLibraryPreferences(preferences, () => ({ setItem: (_key: string, text: string) => written.push(text) }) as unknown as Storage);
    expect(JSON.parse(written[0]!)).toEqual(preferences);
    writeLibraryPreferences(preferences, () => ({ setItem: () => { throw new Error("full"); } }) as unknown as Storage);
    expect(warn).toHaveBeenCalledWith("Não foi possível salvar as preferências da biblioteca; elas valem só até fechar o app.");
  });
});
