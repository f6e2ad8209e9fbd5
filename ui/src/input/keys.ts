// How keys and gamepad buttons are named in the bindings and on screen.

// One-character keys are stored in lower case, so Shift+A and A are one key.
export function normalizeKey(key: string): string {
  return [...key].length === 1 ? key.toLowerCase() : key;
}

const named: Readonly<Record<string, string>> = {
  " ": "Espaço",
  Escape: "Esc",
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
};

export function keyLabel(key: string): string {
  const label = named[key];
  if (label !== undefined) return label;
  return [...key].length === 1 ? key.toUpperCase() : key;
}

// W3C Gamepad "standard" mapping order.
const buttonNames = [
  "A",
  "B",
  "X",
  "Y",
  "LB",
  "RB",
  "LT",
  "RT",
  "Select",
  "Start",
  "L3",
  "R3",
  "↑",
  "↓",
  "←",
  "→",
  "Home",
] as const;

export function buttonLabel(index: number): string {
  return buttonNames[index] ?? `Botão ${index + 1}`;
}

// The d-pad always moves focus; it can never carry another action.
export const dpadButtons: readonly number[] = [12, 13, 14, 15];
export const isDpadButton = (index: number) => index >= 12 && index <= 15;

// Keys the browser or the system keeps for itself, or that only modify others.
export const unbindableKeys: ReadonlySet<string> = new Set([
  "Tab",
  " ",
  "Shift",
  "Control",
  "Alt",
  "Meta",
  "CapsLock",
  "Fn",
  "FnLock",
  "Dead",
  "Process",
  "Unidentified",
  "ContextMenu",
]);
