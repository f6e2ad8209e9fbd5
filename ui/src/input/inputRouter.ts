// The page's global input layer: keys and gamepad actions become focus moves,
// clicks and the shell's callbacks. Activation is always the focused
// element's own click, so nothing here knows about screens.
import { useEffect, useRef } from "react";
import { focusSearchBox } from "../library/searchBox";
import { useLatest } from "../widgets/useLatest";
import { currentBindings, type Direction } from "./bindings";
import { gamepadLoop, isDirection, type Action, type GamepadSource, browserGamepadSource } from "./gamepad";
import { normalizeKey } from "./keys";
import { activeScope, moveFocus } from "./navigation";

// What the router calls on the shell. Without onFind the find key focuses
// the search box itself.
export interface InputCallbacks {
  onSearch: () => void;
  onBack: () => void;
  onFullscreen: () => void;
  onExitFullscreen: () => void;
  onFind?: () => void;
}

export type InputMode = "gamepad" | "keyboard" | "pointer";

function setInputMode(mode: InputMode) {
  document.body?.setAttribute("data-input-mode", mode);
}

const syntheticKeys: Readonly<Partial<Record<Action, string>>> = {
  up: "ArrowUp",
  down: "ArrowDown",
  left: "ArrowLeft",
  right: "ArrowRight",
  accept: "Enter",
  back: "Escape",
};

function pressKey(target: EventTarget, key: string) {
  target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
}

export function dispatchGamepadAction(action: Action, callbacks: InputCallbacks): void {
  setInputMode("gamepad");
  const scope = activeScope();
  const focused = document.activeElement;
  if (action === "fullscreen") {
    callbacks.onFullscreen();
    return;
  }
  if (action === "find") {
    if (scope !== document) return;
    if (callbacks.onFind) callbacks.onFind();
    else focusSearchBox();
    return;
  }
  if (focused instanceof HTMLElement && focused.closest("[data-keyboard-owner]")) {
    pressKey(focused, syntheticKeys[action]!);
    return;
  }
  if (action === "back") {
    if (scope === document) callbacks.onBack();
    else pressKey(scope, "Escape");
    return;
  }
  if (action === "accept") {
    if (!focused || (scope !== document && !scope.contains(focused))) {
      moveFocus("down");
      return;
    }
    if (focused instanceof HTMLInputElement && focused.type === "search") {
      callbacks.onSearch();
    } else if (focused instanceof HTMLSelectElement) {
      if (focused.options.length > 0) {
        focused.selectedIndex = (focused.selectedIndex + 1) % focused.options.length;
        focused.dispatchEvent(new Event("change", { bubbles: true }));
      }
    } else if (focused instanceof HTMLElement && focused !== document.body) {
      focused.click();
    }
    return;
  }
  if (isDirection(action)) moveFocus(action);
}

function typingIn(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return (
    target instanceof HTMLInputElement ||
    target instanceof HTMLTextAreaElement ||
    target instanceof HTMLSelectElement ||
    target.isContentEditable
  );
}

const functionKey = /^F\d{1,2}$/;
const directions: readonly Direction[] = ["up", "down", "left", "right"];

export function dispatchKey(event: KeyboardEvent, callbacks: InputCallbacks): void {
  if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
  setInputMode("keyboard");
  const keys = currentBindings().keyboard;
  const key = normalizeKey(event.key);
  const scope = activeScope();
  const inDialog = scope !== document;
  const typing = typingIn(event.target);
  if (typing && !functionKey.test(key) && key !== "Escape") return;

  if (key === keys.fullscreen) {
    event.preventDefault();
    if (!event.repeat) callbacks.onFullscreen();
    return;
  }
  if (key === "Escape" || key === keys.back) {
    if (inDialog) {
      // A real Escape reaches the dialog on its own.
      if (key !== "Escape") {
        event.preventDefault();
        pressKey(scope, "Escape");
      }
    } else {
      event.preventDefault();
      callbacks.onExitFullscreen();
    }
    return;
  }
  if (typing) return;
  if (key === keys.find) {
    if (inDialog) return;
    event.preventDefault();
    if (callbacks.onFind) callbacks.onFind();
    else focusSearchBox();
    return;
  }
  if (key === keys.accept && key !== "Enter") {
    const focused = document.activeElement;
    if (focused instanceof HTMLElement && focused !== document.body) {
      event.preventDefault();
      focused.click();
    }
    return;
  }
  for (const direction of directions) {
    if (key === keys[direction]) {
      event.preventDefault();
      moveFocus(direction);
      return;
    }
  }
}

// Mounted once by the shell for the life of the page. The key and pointer
// listeners are put in again when the fullscreen callbacks change; the
// gamepad loop always calls the latest callbacks.
export function useInputRouter(callbacks: InputCallbacks, source: () => GamepadSource | null = browserGamepadSource): void {
  const latest = useLatest(callbacks);
  // The source is read once, when the page mounts the router.
  const firstSource = useRef(source);

  useEffect(() => {
    const loop = gamepadLoop((action) => dispatchGamepadAction(action, latest.current), firstSource.current());
    return () => loop.stop();
  }, [latest]);

  const { onFullscreen, onExitFullscreen } = callbacks;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => dispatchKey(event, latest.current);
    const onPointer = () => setInputMode("pointer");
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPointer);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPointer);
    };
  }, [latest, onFullscreen, onExitFullscreen]);
}
