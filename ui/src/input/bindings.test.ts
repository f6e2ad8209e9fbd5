import { afterEach, describe, expect, test, vi } from "vitest";
import {
  assignButton,
  assignKey,
  bindingsStorageKey,
  bindingsText,
  buttonCapture,
  currentBindings,
  defaultBindings,
  loadBindings,
  readBindings,
  saveBindings,
  subscribeBindings,
  type Bindings,
} from "./bindings";
import { buttonLabel, keyLabel, normalizeKey } from "./keys";

afterEach(() => {
  window.localStorage.clear();
  saveBindings(defaultBindings);
  window.localStorage.clear();
});

const withGamepad = (gamepad: Partial<Bindings["gamepad"]>): Bindings => ({
  keyboard: { ...defaultBindings.keyboard },
  gamepad: { ...defaultBindings.gamepad, ...gamepad },
});

describe("key and button names", () => {
  test.each([
    ["A", "a", "A"],
    ["/", "/", "/"],
    [" ", " ", "Espaço"],
    ["Escape", "Escape", "Esc"],
    ["ArrowUp", "ArrowUp", "↑"],
    ["ArrowDown", "ArrowDown", "↓"],
    ["ArrowLeft", "ArrowLeft", "←"],
    ["ArrowRight", "ArrowRight", "→"],
    ["Enter", "Enter", "Enter"],
    ["Backspace", "Backspace", "Backspace"],
    ["F11", "F11", "F11"],
    ["ç", "ç", "Ç"],
  ])("%j is stored as %j and shown as %j", (key, stored, shown) => {
    expect(normalizeKey(key)).toBe(stored);
    expect(keyLabel(normalizeKey(key))).toBe(shown);
  });

  test("buttons by standard index, then by number", () => {
    expect([0, 1, 4, 8, 9, 12, 15, 16].map(buttonLabel)).toEqual(["A", "B", "LB", "Select", "Start", "↑", "→", "Home"]);
    expect(buttonLabel(17)).toBe("Botão 18");
    expect(buttonLabel(31)).toBe("Botão 32");
  });
});

describe("assignKey", () => {
  test.each([
    { action: "find", key: "ArrowUp", find: "ArrowUp", displaced: "up", up: "/" },
    { action: "find", key: "K", find: "k", displaced: null, up: "ArrowUp" },
    { action: "back", key: "Escape", find: "/", displaced: null, up: "ArrowUp" },
  ] as const)("$action ← $key", ({ action, key, find, displaced, up }) => {
    const result = assignKey(defaultBindings, action, key);
    expect(result.ok).toBe(true);
    if (!result.ok) return;
    expect(result.displaced).toBe(displaced);
    expect(result.bindings.keyboard.find).toBe(action === "find" ? find : "/");
    expect(result.bindings.keyboard.up).toBe(up);
    expect(defaultBindings.keyboard.find).toBe("/");
  });

  test.each([
    ["accept", "/", "/ é de Buscar jogos, que não pode ficar com Enter."],
    ["back", "/", "/ é de Buscar jogos, que não pode ficar com Esc."],
    ["find", "Enter", "Enter fica reservado para Escolher."],
    ["fullscreen", "Escape", "Esc fica reservado para Voltar ou fechar."],
    ["find", " ", "Espaço não pode ser atalho."],
    ["up", "Tab", "Tab não pode ser atalho."],
    ["left", "Shift", "Shift não pode ser atalho."],
  ] as const)("%s ← %j is refused", (action, key, message) => {
    expect(assignKey(defaultBindings, action, key)).toEqual({ ok: false, error: message });
  });
});

describe("assignButton", () => {
  test("accept ← B swaps the two buttons", () => {
    const result = assignButton(defaultBindings, "accept", 1);
    expect(result).toEqual({ ok: true, displaced: "back", bindings: withGamepad({ accept: 1, back: 0 }) });
  });

  test("fullscreen ← the button find holds leaves find without one", () => {
    const result = assignButton(withGamepad({ find: 3 }), "fullscreen", 3);
    expect(result).toEqual({ ok: true, displaced: "find", bindings: withGamepad({ find: null, fullscreen: 3 }) });
  });

  test.each([
    ["find", 0, "A é o botão de Escolher, que não pode ficar sem botão."],
    ["fullscreen", 1, "B é o botão de Voltar ou fechar, que não pode ficar sem botão."],
    ["accept", 12, "O direcional sempre move o foco."],
    ["find", 15, "O direcional sempre move o foco."],
  ] as const)("%s ← %i is refused", (action, button, message) => {
    expect(assignButton(defaultBindings, action, button)).toEqual({ ok: false, error: message });
  });

  test("an unused button goes to the action with no one displaced", () => {
    expect(assignButton(defaultBindings, "find", 20)).toEqual({
      ok: true,
      displaced: null,
      bindings: withGamepad({ find: 20 }),
    });
  });
});

function storageWith(text: string | null, { failRead = false } = {}) {
  const items = new Map<string, string>();
  if (text !== null) items.set(bindingsStorageKey, text);
  const setItem = vi.fn();
  const storage = {
    getItem: (key: string) => {
      if (failRead) throw new Error("blocked");
      return items.get(key) ?? null;
    },
    setItem,
  } as unknown as Storage;
  return { storage: () => storage, setItem };
}

const stored = (keyboard: Record<string, unknown>, gamepad: Record<string, unknown> = {}) =>
  JSON.stringify({
    keyboard: { ...defaultBindings.keyboard, ...keyboard },
    gamepad: { ...defaultBindings.gamepad, ...gamepad },
  });

describe("reading the stored bindings", () => {
  test.each([
    { name: "absent", text: null, expected: defaultBindings, warnings: [] },
    {
      name: "a valid record",
      text: stored({ find: "K", fullscreen: "F10" }, { find: 3 }),
      expected: { keyboard: { ...defaultBindings.keyboard, find: "k", fullscreen: "F10" }, gamepad: withGamepad({ find: 3 }).gamepad },
      warnings: [],
    },
    {
      name: "find on Tab",
      text: stored({ find: "Tab", fullscreen: "F10" }),
      expected: { keyboard: { ...defaultBindings.keyboard, fullscreen: "F10" }, gamepad: defaultBindings.gamepad },
      warnings: ["Atalhos salvos com valor inválido; esses voltaram ao padrão."],
    },
    {
      name: "values of the wrong kind",
      text: stored({ up: null, left: 5, find: "Enter", right: "" }, { find: 13, fullscreen: 1.5, back: 40 }),
      expected: defaultBindings,
      warnings: ["Atalhos salvos com valor inválido; esses voltaram ao padrão."],
    },
    {
      name: "one key for two actions",
      text: stored({ find: "k", fullscreen: "K" }),
      expected: defaultBindings,
      warnings: ["Atalhos salvos repetem uma tecla ou um botão; usando os padrões."],
    },
    {
      name: "one button for two actions",
      text: stored({}, { find: 0 }),
      expected: defaultBindings,
      warnings: ["Atalhos salvos repetem uma tecla ou um botão; usando os padrões."],
    },
    {
      name: "accept without a button",
      text: stored({ fullscreen: "F9" }, { accept: null }),
      expected: defaultBindings,
      warnings: ["Atalhos salvos repetem uma tecla ou um botão; usando os padrões."],
    },
    {
      name: "text that is not JSON",
      text: "{keyboard",
      expected: defaultBindings,
      warnings: ["Não foi possível ler os atalhos salvos; usando os padrões."],
    },
    { name: "a bare number", text: "7", expected: defaultBindings, warnings: [] },
  ])("$name", ({ text, expected, warnings }) => {
    const warn = vi.fn();
    const { storage, setItem } = storageWith(text);
    expect(readBindings(storage, warn)).toEqual(expected);
    expect(warn.mock.calls.map(([message]) => message)).toEqual(warnings);
    expect(setItem).not.toHaveBeenCalled();
  });

  test("a storage that cannot be read gives the defaults with a warning", () => {
    const warn = vi.fn();
    expect(readBindings(storageWith(null, { failRead: true }).storage, warn)).toEqual(defaultBindings);
    expect(warn).toHaveBeenCalledWith("Não foi possível ler os atalhos salvos; usando os padrões.");
  });

  test("loadBindings sets the bindings in force", () => {
    window.localStorage.setItem(bindingsStorageKey, stored({ find: "b" }));
    loadBindings();
    expect(currentBindings().keyboard.find).toBe("b");
  });
});

describe("saving", () => {
  test("writes the whole record in its fixed order and notifies subscribers", () => {
    const notified = vi.fn();
    const stop = subscribeBindings(notified);
    const next = withGamepad({ fullscreen: 9 });
    saveBindings(next);
    stop();
    saveBindings(defaultBindings);
    expect(notified).toHaveBeenCalledTimes(1);
    expect(bindingsText(next)).toBe(
      '{"keyboard":{"accept":"Enter","back":"Escape","find":"/","fullscreen":"F11","up":"ArrowUp","down":"ArrowDown","left":"ArrowLeft","right":"ArrowRight"},"gamepad":{"accept":0,"back":1,"find":null,"fullscreen":9}}',
    );
  });

  test("a write that fails warns and the bindings still apply", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const failing = () => ({ setItem: () => { throw new Error("full"); } }) as unknown as Storage;
    saveBindings(withGamepad({ find: 7 }), failing);
    expect(currentBindings().gamepad.find).toBe(7);
    expect(warn).toHaveBeenCalledWith("Não foi possível salvar os atalhos; eles valem só até fechar o app.");
    warn.mockRestore();
  });
});

test("the capture slot is released only by the handler that holds it", () => {
  const first = vi.fn();
  const second = vi.fn();
  const releaseFirst = buttonCapture.register(first);
  const releaseSecond = buttonCapture.register(second);
  releaseFirst();
  expect(buttonCapture.current()).toBe(second);
  releaseSecond();
  expect(buttonCapture.current()).toBeNull();
});
