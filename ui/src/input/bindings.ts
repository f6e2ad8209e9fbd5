// The app-wide record of which key and which gamepad button trigger each
// input action, kept in local storage and read by the input layer on every
// key press and gamepad frame.
import { useSyncExternalStore } from "react";
import { isRecord, pageStorage, readStoredJson, writeStored, type StorageSource } from "../host/storage";
import { buttonLabel, isDpadButton, keyLabel, normalizeKey, unbindableKeys } from "./keys";

export const keyActions = ["accept", "back", "find", "fullscreen", "up", "down", "left", "right"] as const;
export const buttonActions = ["accept", "back", "find", "fullscreen"] as const;
export type KeyAction = (typeof keyActions)[number];
export type ButtonAction = (typeof buttonActions)[number];
export type Direction = "up" | "down" | "left" | "right";

export interface Bindings {
  keyboard: Record<KeyAction, string>;
  gamepad: Record<ButtonAction, number | null>;
}

export const bindingsStorageKey = "launcher.bindings";

export const defaultBindings: Bindings = Object.freeze({
  keyboard: Object.freeze({
    accept: "Enter",
    back: "Escape",
    find: "/",
    fullscreen: "F11",
    up: "ArrowUp",
    down: "ArrowDown",
    left: "ArrowLeft",
    right: "ArrowRight",
  }),
  gamepad: Object.freeze({ accept: 0, back: 1, find: null, fullscreen: null }),
}) as Bindings;

export const actionLabels: Readonly<Record<KeyAction, string>> = {
  accept: "Escolher",
  back: "Voltar ou fechar",
  find: "Buscar jogos",
  fullscreen: "Tela cheia",
  up: "Mover para cima",
  down: "Mover para baixo",
  left: "Mover para a esquerda",
  right: "Mover para a direita",
};

// Enter and Escape keep their meaning for buttons and dialogs whatever the
// bindings, so they may only go to the action they already stand for.
const reservedKeys: Readonly<Record<string, KeyAction>> = { Enter: "accept", Escape: "back" };

const reservedForOther = (key: string, action: KeyAction): KeyAction | null => {
  const owner = reservedKeys[key];
  return owner !== undefined && owner !== action ? owner : null;
};

const mustHaveButton = (action: ButtonAction) => action === "accept" || action === "back";

function copyOf(bindings: Bindings): Bindings {
  return { keyboard: { ...bindings.keyboard }, gamepad: { ...bindings.gamepad } };
}

// The JSON text, keys in the record's fixed order.
export function bindingsText(bindings: Bindings): string {
  const keyboard: Record<string, string> = {};
  for (const action of keyActions) keyboard[action] = bindings.keyboard[action];
  const gamepad: Record<string, number | null> = {};
  for (const action of buttonActions) gamepad[action] = bindings.gamepad[action];
  return JSON.stringify({ keyboard, gamepad });
}

function hasDuplicates(bindings: Bindings): boolean {
  const keys = keyActions.map((action) => bindings.keyboard[action]);
  if (new Set(keys).size !== keys.length) return true;
  const buttons = buttonActions.map((action) => bindings.gamepad[action]).filter((button) => button !== null);
  if (new Set(buttons).size !== buttons.length) return true;
  return bindings.gamepad.accept === null || bindings.gamepad.back === null;
}

// Reads the stored record; `warn` receives each console warning.
export function readBindings(
  storage = pageStorage,
  warn: (message: string) => void = (message) => console.warn(message),
): Bindings {
  const stored = readStoredJson(storage, bindingsStorageKey);
  if (stored === null) return copyOf(defaultBindings);
  if (stored === undefined) {
    warn("Não foi possível ler os atalhos salvos; usando os padrões.");
    return copyOf(defaultBindings);
  }
  const result = copyOf(defaultBindings);
  let invalid = false;
  const keyboard = isRecord(stored) && isRecord(stored.keyboard) ? stored.keyboard : {};
  for (const action of keyActions) {
    if (!(action in keyboard)) continue;
    const value = keyboard[action];
    if (typeof value === "string" && value !== "" && !unbindableKeys.has(value) && !reservedForOther(value, action)) {
      result.keyboard[action] = normalizeKey(value);
    } else {
      invalid = true;
    }
  }
  const gamepad = isRecord(stored) && isRecord(stored.gamepad) ? stored.gamepad : {};
  for (const action of buttonActions) {
    if (!(action in gamepad)) continue;
    const value = gamepad[action];
    if (value === null || (Number.isInteger(value) && (value as number) >= 0 && (value as number) < 32 && !isDpadButton(value as number))) {
      result.gamepad[action] = value as number | null;
    } else {
      invalid = true;
    }
  }
  if (invalid) warn("Atalhos salvos com valor inválido; esses voltaram ao padrão.");
  if (hasDuplicates(result)) {
    warn("Atalhos salvos repetem uma tecla ou um botão; usando os padrões.");
    return copyOf(defaultBindings);
  }
  return result;
}

let inForce: Bindings = copyOf(defaultBindings);
const subscribers = new Set<() => void>();

export function loadBindings(storage?: StorageSource): void {
  inForce = readBindings(storage);
}

export function currentBindings(): Bindings {
  return inForce;
}

export function saveBindings(bindings: Bindings, storage = pageStorage): void {
  inForce = copyOf(bindings);
  if (!writeStored(storage, bindingsStorageKey, bindingsText(inForce))) {
    console.warn("Não foi possível salvar os atalhos; eles valem só até fechar o app.");
  }
  for (const notify of [...subscribers]) notify();
}

export function subscribeBindings(listener: () => void): () => void {
  subscribers.add(listener);
  return () => {
    subscribers.delete(listener);
  };
}

// A view that shows the bindings redraws after each save.
export function useBindings(): Bindings {
  return useSyncExternalStore(subscribeBindings, currentBindings, currentBindings);
}

export type Assignment<A> = { ok: true; bindings: Bindings; displaced: A | null } | { ok: false; error: string };

export function assignKey(bindings: Bindings, action: KeyAction, pressed: string): Assignment<KeyAction> {
  const key = normalizeKey(pressed);
  if (unbindableKeys.has(key)) return { ok: false, error: `${keyLabel(key)} não pode ser atalho.` };
  const owner = reservedForOther(key, action);
  if (owner) return { ok: false, error: `${keyLabel(key)} fica reservado para ${actionLabels[owner]}.` };
  const displaced = keyActions.find((other) => other !== action && bindings.keyboard[other] === key) ?? null;
  const oldKey = bindings.keyboard[action];
  if (displaced) {
    const oldOwner = reservedKeys[oldKey];
    if (oldOwner !== undefined && oldOwner !== displaced) {
      return {
        ok: false,
        error: `${keyLabel(key)} é de ${actionLabels[displaced]}, que não pode ficar com ${keyLabel(oldKey)}.`,
      };
    }
  }
  const next = copyOf(bindings);
  next.keyboard[action] = key;
  if (displaced) next.keyboard[displaced] = oldKey;
  return { ok: true, bindings: next, displaced };
}

export function assignButton(bindings: Bindings, action: ButtonAction, button: number): Assignment<ButtonAction> {
  if (isDpadButton(button)) return { ok: false, error: "O direcional sempre move o foco." };
  const displaced = buttonActions.find((other) => other !== action && bindings.gamepad[other] === button) ?? null;
  const oldButton = bindings.gamepad[action];
  if (displaced && mustHaveButton(displaced) && oldButton === null) {
    return {
      ok: false,
      error: `${buttonLabel(button)} é o botão de ${actionLabels[displaced]}, que não pode ficar sem botão.`,
    };
  }
  const next = copyOf(bindings);
  next.gamepad[action] = button;
  if (displaced) next.gamepad[displaced] = oldButton;
  return { ok: true, bindings: next, displaced };
}

// The one slot through which the shortcut editor takes raw gamepad buttons;
// while it is filled the gamepad fires no actions.
export type ButtonHandler = (button: number) => void;
let captureHandler: ButtonHandler | null = null;

export const buttonCapture = {
  register(handler: ButtonHandler): () => void {
    captureHandler = handler;
    return () => {
      if (captureHandler === handler) captureHandler = null;
    };
  },
  current(): ButtonHandler | null {
    return captureHandler;
  },
};
