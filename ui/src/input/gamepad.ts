// The gamepad half of the input layer: one reading per animation frame of the
// first standard pad, turned into actions with a held-direction repeat.
import { buttonActions, buttonCapture, currentBindings, type Bindings, type Direction } from "./bindings";

export type Action = Direction | "accept" | "back" | "find" | "fullscreen";

export interface Reading {
  buttons: readonly boolean[];
  axes: readonly number[];
}

const directionButtons: readonly (readonly [Direction, number, number, -1 | 1])[] = [
  ["up", 12, 1, -1],
  ["down", 13, 1, 1],
  ["left", 14, 0, -1],
  ["right", 15, 0, 1],
];

export const isDirection = (action: Action): action is Direction =>
  action === "up" || action === "down" || action === "left" || action === "right";

export function gamepadActions(reading: Reading, previous: Reading | null, gamepad: Bindings["gamepad"]): Action[] {
  const actions: Action[] = [];
  for (const [direction, button, axis, sign] of directionButtons) {
    const value = reading.axes[axis] ?? 0;
    if (reading.buttons[button] === true || value * sign > 0.5) actions.push(direction);
  }
  for (const action of buttonActions) {
    const button = gamepad[action];
    if (button === null) continue;
    if (reading.buttons[button] === true && previous?.buttons[button] !== true) actions.push(action);
  }
  return actions;
}

export interface GamepadSource {
  requestFrame: (callback: (time: number) => void) => number;
  cancelFrame: (handle: number) => void;
  getGamepads: () => readonly (Gamepad | null)[];
  pageHidden: () => boolean;
  windowFocused: () => boolean;
}

export function browserGamepadSource(): GamepadSource | null {
  if (typeof navigator === "undefined" || typeof navigator.getGamepads !== "function") return null;
  return {
    requestFrame: (callback) => window.requestAnimationFrame(callback),
    cancelFrame: (handle) => window.cancelAnimationFrame(handle),
    getGamepads: () => navigator.getGamepads(),
    pageHidden: () => document.hidden,
    windowFocused: () => document.hasFocus(),
  };
}

const firstRepeat = 300;
const nextRepeat = 120;

export interface GamepadLoop {
  setHandler(handler: (action: Action) => void): void;
  stop(): void;
}

export function gamepadLoop(handler: (action: Action) => void, source: GamepadSource | null = browserGamepadSource()): GamepadLoop {
  let latest = handler;
  if (!source) return { setHandler: (next) => void (latest = next), stop: () => undefined };
  const from = source;
  let previous: Reading | null = null;
  let identity: string | null = null;
  let neutralGate = true;
  // Direction → frame time from which it may fire again.
  const repeats = new Map<Direction, number>();
  let frame: number | null = null;

  const tick = (time: number) => {
    frame = null;
    let pad: Gamepad | null;
    try {
      pad = from.getGamepads().find((entry) => entry !== null && entry.connected && entry.mapping === "standard") ?? null;
    } catch {
      pad = null;
    }
    if (!pad || from.pageHidden()) {
      previous = null;
      identity = null;
      repeats.clear();
      neutralGate = true;
    } else {
      const id = `${pad.index}:${pad.id}`;
      if (id !== identity) {
        previous = null;
        repeats.clear();
        identity = id;
      }
      const reading: Reading = { buttons: pad.buttons.map((button) => button.pressed), axes: [...pad.axes] };
      const bindings = currentBindings();
      if (!from.windowFocused()) {
        neutralGate = true;
        repeats.clear();
      } else if (neutralGate) {
        if (gamepadActions(reading, null, bindings.gamepad).length === 0) neutralGate = false;
      } else {
        const capture = buttonCapture.current();
        if (capture) {
          repeats.clear();
          if (previous) {
            const before = previous;
            const pressed = reading.buttons.findIndex((down, index) => down && before.buttons[index] !== true);
            if (pressed >= 0) capture(pressed);
          }
        } else {
          fire(gamepadActions(reading, previous, bindings.gamepad), time);
        }
      }
      previous = reading;
    }
    frame = from.requestFrame(tick);
  };

  const fire = (actions: Action[], time: number) => {
    for (const direction of [...repeats.keys()]) {
      if (!actions.includes(direction)) repeats.delete(direction);
    }
    for (const action of actions) {
      if (!isDirection(action)) {
        latest(action);
        continue;
      }
      const entry = repeats.get(action);
      if (entry !== undefined && time < entry) continue;
      repeats.set(action, time + (entry === undefined ? firstRepeat : nextRepeat));
      latest(action);
    }
  };

  frame = from.requestFrame(tick);
  return {
    setHandler: (next) => {
      latest = next;
    },
    stop: () => {
      if (frame !== null) from.cancelFrame(frame);
      frame = null;
    },
  };
}
