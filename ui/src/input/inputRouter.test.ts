import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { defaultBindings, saveBindings } from "./bindings";
import { dispatchGamepadAction, dispatchKey, type InputCallbacks } from "./inputRouter";

function callbacks(): InputCallbacks & Record<string, ReturnType<typeof vi.fn>> {
  return {
    onSearch: vi.fn(),
    onBack: vi.fn(),
    onFullscreen: vi.fn(),
    onExitFullscreen: vi.fn(),
    onFind: vi.fn(),
  };
}

// Dispatches a key press on `target` through the router and tells whether
// the router took its default.
function press(target: Element, key: string, handlers: InputCallbacks, init: KeyboardEventInit = {}) {
  const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
  Object.defineProperty(event, "target", { value: target });
  dispatchKey(event, handlers);
  return event.defaultPrevented;
}

beforeEach(() => {
  document.body.innerHTML = `
    <input type="search" aria-label="Buscar jogos" />
    <button id="play">Jogar</button>
    <div id="dialog" role="dialog" data-state="closed"><button id="inside">Fechar</button></div>`;
});

afterEach(() => {
  saveBindings(defaultBindings);
  window.localStorage.clear();
  document.body.innerHTML = "";
  document.body.removeAttribute("data-input-mode");
});

const field = () => document.querySelector("input")!;
const dialog = () => document.getElementById("dialog")!;
const openDialog = () => dialog().setAttribute("data-state", "open");

describe("keys", () => {
  test("F11 in a text field toggles full screen; its auto-repeat does nothing", () => {
    const handlers = callbacks();
    expect(press(field(), "F11", handlers)).toBe(true);
    expect(press(field(), "F11", handlers, { repeat: true })).toBe(true);
    expect(handlers.onFullscreen).toHaveBeenCalledTimes(1);
    expect(document.body.getAttribute("data-input-mode")).toBe("keyboard");
  });

  test("Escape in a field with no dialog leaves full screen; other keys stay with the field", () => {
    const handlers = callbacks();
    expect(press(field(), "Escape", handlers)).toBe(true);
    expect(handlers.onExitFullscreen).toHaveBeenCalledTimes(1);
    expect(press(field(), "/", handlers)).toBe(false);
    expect(press(field(), "ArrowDown", handlers)).toBe(false);
    expect(handlers.onFind).not.toHaveBeenCalled();
  });

  test("keys with Ctrl, Alt or Meta and handled keys pass untouched", () => {
    const handlers = callbacks();
    const body = document.body;
    expect(press(body, "F11", handlers, { ctrlKey: true })).toBe(false);
    expect(press(body, "/", handlers, { altKey: true })).toBe(false);
    expect(press(body, "/", handlers, { metaKey: true })).toBe(false);
    expect(handlers.onFullscreen).not.toHaveBeenCalled();
    expect(handlers.onFind).not.toHaveBeenCalled();
  });

  test("the find key calls onFind on the page and nothing in a dialog", () => {
    const handlers = callbacks();
    expect(press(document.body, "/", handlers)).toBe(true);
    openDialog();
    expect(press(document.getElementById("inside")!, "/", handlers)).toBe(false);
    expect(handlers.onFind).toHaveBeenCalledTimes(1);
  });

  test("without onFind the find key focuses the search field", () => {
    const { onFind: _unused, ...handlers } = callbacks();
    press(document.body, "/", handlers);
    expect(document.activeElement).toBe(field());
  });

  test("Enter stays native after accept is rebound; the new key clicks", () => {
    saveBindings({ ...defaultBindings, keyboard: { ...defaultBindings.keyboard, accept: "x" } });
    const handlers = callbacks();
    const play = document.getElementById("play")!;
    const clicked = vi.fn();
    play.addEventListener("click", clicked);
    play.focus();
    expect(press(play, "Enter", handlers)).toBe(false);
    expect(clicked).not.toHaveBeenCalled();
    expect(press(play, "X", handlers)).toBe(true);
    expect(clicked).toHaveBeenCalledTimes(1);
  });

  test("Escape is left to the dialog after back is rebound; the new key sends it one", () => {
    saveBindings({ ...defaultBindings, keyboard: { ...defaultBindings.keyboard, back: "Backspace" } });
    openDialog();
    const handlers = callbacks();
    const seen: string[] = [];
    dialog().addEventListener("keydown", (event) => seen.push(event.key));
    const inside = document.getElementById("inside")!;
    expect(press(inside, "Escape", handlers)).toBe(false);
    expect(press(inside, "Backspace", handlers)).toBe(true);
    expect(seen).toEqual(["Escape"]);
    expect(handlers.onExitFullscreen).not.toHaveBeenCalled();
  });

  test("the back key on the page leaves full screen", () => {
    saveBindings({ ...defaultBindings, keyboard: { ...defaultBindings.keyboard, back: "q" } });
    const handlers = callbacks();
    expect(press(document.body, "q", handlers)).toBe(true);
    expect(press(document.body, "Escape", handlers)).toBe(true);
    expect(handlers.onExitFullscreen).toHaveBeenCalledTimes(2);
  });

  test("arrow keys are taken, also when repeated", () => {
    const handlers = callbacks();
    expect(press(document.body, "ArrowDown", handlers)).toBe(true);
    expect(press(document.body, "ArrowDown", handlers, { repeat: true })).toBe(true);
    expect(press(document.body, "a", handlers)).toBe(false);
  });
});

describe("gamepad actions", () => {
  test("back in a dialog sends it an Escape; on the page it calls onBack", () => {
    const handlers = callbacks();
    dispatchGamepadAction("back", handlers);
    expect(handlers.onBack).toHaveBeenCalledTimes(1);
    openDialog();
    const seen: string[] = [];
    dialog().addEventListener("keydown", (event) => seen.push(event.key));
    dispatchGamepadAction("back", handlers);
    expect(seen).toEqual(["Escape"]);
    expect(handlers.onBack).toHaveBeenCalledTimes(1);
    expect(document.body.getAttribute("data-input-mode")).toBe("gamepad");
  });

  test("find calls onFind on the page and does nothing in a dialog", () => {
    const handlers = callbacks();
    dispatchGamepadAction("find", handlers);
    openDialog();
    dispatchGamepadAction("find", handlers);
    expect(handlers.onFind).toHaveBeenCalledTimes(1);
  });

  test("fullscreen always toggles", () => {
    const handlers = callbacks();
    openDialog();
    dispatchGamepadAction("fullscreen", handlers);
    expect(handlers.onFullscreen).toHaveBeenCalledTimes(1);
  });

  test("accept on the search field opens the keyboard, on a button clicks it", () => {
    const handlers = callbacks();
    field().focus();
    dispatchGamepadAction("accept", handlers);
    expect(handlers.onSearch).toHaveBeenCalledTimes(1);
    const play = document.getElementById("play")!;
    const clicked = vi.fn();
    play.addEventListener("click", clicked);
    play.focus();
    dispatchGamepadAction("accept", handlers);
    expect(clicked).toHaveBeenCalledTimes(1);
  });

  test("accept with the focus behind a fresh dialog brings it into the dialog; with nothing focused on the page it does nothing", () => {
    const handlers = callbacks();
    const play = document.getElementById("play")!;
    const clicked = vi.fn();
    play.addEventListener("click", clicked);
    (document.activeElement as HTMLElement | null)?.blur();
    dispatchGamepadAction("accept", handlers);
    expect(document.activeElement).toBe(document.body);
    expect(clicked).not.toHaveBeenCalled();
    expect(handlers.onSearch).not.toHaveBeenCalled();

    play.focus();
    openDialog();
    dispatchGamepadAction("accept", handlers);
    expect(document.activeElement).toBe(document.getElementById("inside"));
    expect(clicked).not.toHaveBeenCalled();
  });

  test("accept on a select chooses the next option, wrapping", () => {
    document.body.innerHTML = `<select><option>a</option><option>b</option></select>`;
    const select = document.querySelector("select")!;
    const changes: number[] = [];
    select.addEventListener("change", () => changes.push(select.selectedIndex));
    select.focus();
    dispatchGamepadAction("accept", callbacks());
    dispatchGamepadAction("accept", callbacks());
    expect(changes).toEqual([1, 0]);
  });

  test("inside a keyboard owner actions become key presses", () => {
    document.body.innerHTML = `<div data-keyboard-owner><button id="owned">x</button></div>`;
    const owned = document.getElementById("owned")!;
    const seen: string[] = [];
    owned.addEventListener("keydown", (event) => seen.push(event.key));
    owned.focus();
    const handlers = callbacks();
    for (const action of ["up", "down", "left", "right", "accept", "back"] as const) {
      dispatchGamepadAction(action, handlers);
    }
    expect(seen).toEqual(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Enter", "Escape"]);
    expect(handlers.onBack).not.toHaveBeenCalled();
  });
});
