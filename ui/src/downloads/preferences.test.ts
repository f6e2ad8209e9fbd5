import { afterEach, describe, expect, test, vi } from "vitest";
import { downloadsStorageKey, readDownloadsPreferences, writeDownloadsPreferences } from "./preferences";

function storageWith(text: string | null) {
  const items = new Map<string, string>();
  if (text !== null) items.set(downloadsStorageKey, text);
  return {
    items,
    storage: () =>
      ({
        getItem: (key: string) => items.get(key) ?? null,
        setItem: (key: string, value: string) => void items.set(key, value),
      }) as unknown as Storage,
  };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("the downloads preferences", () => {
  test.each([
    { stored: null, expected: { view: "detailed", keep: "always", filter: "all" }, warnings: [] },
    { stored: "[]", expected: { view: "detailed", keep: "always", filter: "all" }, warnings: [] },
    {
      stored: '{"view":"grid","keep":"day","filter":"ready"}',
      expected: { view: "detailed", keep: "day", filter: "ready" },
      warnings: ["Preferência de downloads inválida (view); usando a padrão."],
    },
    {
      stored: '{"view":"compact","keep":"month","filter":"todos","other":1}',
      expected: { view: "compact", keep: "always", filter: "all" },
      warnings: [
        "Preferência de downloads inválida (keep); usando a padrão.",
        "Preferência de downloads inválida (filter); usando a padrão.",
      ],
    },
    {
      stored: "{nem json",
      expected: { view: "detailed", keep: "always", filter: "all" },
      warnings: ["Não foi possível ler as preferências de downloads; usando as padrões."],
    },
  ])("$stored", ({ stored, expected, warnings }) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(readDownloadsPreferences(storageWith(stored).storage)).toEqual(expected);
    expect(warn.mock.calls.map((call) => call[0])).toEqual(warnings);
  });

  test("written whole, in key order", () => {
    const { items, storage } = storageWith(null);
    writeDownloadsPreferences({ filter: "active", keep: "week", view: "compact" }, storage);
    expect(items.get(downloadsStorageKey)).toBe('{"view":"compact","keep":"week","filter":"active"}');
  });

  test("a failing write warns and keeps going", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const broken = () =>
      ({
        setItem: () => {
          throw new Error("cheio");
        },
      }) as unknown as Storage;
    writeDownloadsPreferences({ view: "detailed", keep: "always", filter: "all" }, broken);
    expect(warn).toHaveBeenCalledWith("Não foi possível salvar as preferências de downloads; elas valem só até fechar o app.");
  });
});
