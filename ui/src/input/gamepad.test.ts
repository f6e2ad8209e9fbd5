import { afterEach, describe, expect, test } from "vitest";
import { buttonCapture, defaultBindings, saveBindings, type Bindings } from "./bindings";
import { gamepadActions, gamepadLoop, type Action, type GamepadSource, type Reading } from "./gamepad";

afterEach(() => {
  saveBindings(defaultBindings);
  window.localStorage.clear();
});

const pressed = (...indexes: number[]) => Array.from({ length: 17 }, (_, index) => indexes.includes(index));
const reading = (buttons: number[] = [], axes: number[] = [0, 0]): Reading => ({ buttons: pressed(...buttons), axes });
const gamepad = (changes: Partial<Bindings["gamepad"]> = {}) => ({ ...defaultBindings.gamepad, ...changes });

describe("gamepadActions", () => {
  test.each([
    { name: "nothing held", now: reading(), before: null, expected: [] },
    { name: "the d-pad", now: reading([12, 15]), before: null, expected: ["up", "right"] },
    { name: "the stick past half way", now: reading([], [-0.6, 0.7]), before: null, expected: ["down", "left"] },
    { name: "the stick at exactly half way", now: reading([], [0.5, -0.5]), before: null, expected: [] },
    { name: "missing axes count as 0", now: { buttons: pressed(13), axes: [] }, before: null, expected: ["down"] },
    { name: "a held direction stays on", now: reading([14]), before: reading([14]), expected: ["left"] },
    { name: "an edge with no previous reading", now: reading([0, 1]), before: null, expected: ["accept", "back"] },
    { name: "a button already held is no edge", now: reading([0]), before: reading([0]), expected: [] },
    { name: "unbound buttons fire nothing", now: reading([2, 3, 9]), before: null, expected: [] },
    {
      name: "rebound buttons in the fixed order",
      now: reading([3, 9, 1, 0]),
      before: reading([0]),
      bindings: gamepad({ find: 3, fullscreen: 9 }),
      expected: ["back", "find", "fullscreen"],
    },
  ])("$name", ({ now, before, expected, bindings }) => {
    expect(gamepadActions(now, before, bindings ?? gamepad())).toEqual(expected);
  });
});

// A pad whose state the test sets, frames the test runs by hand.
function fakePad() {
  let frame: ((time: number) => void) | null = null;
  const state = {
    pads: [] as (Gamepad | null)[],
    hidden: false,
    focused: true,
  };
  const source: GamepadSource = {
    requestFrame: (callback) => {
      frame = callback;
      return 1;
    },
    cancelFrame: () => {
      frame = null;
    },
    getGamepads: () => state.pads,
    pageHidden: () => state.hidden,
    windowFocused: () => state.focused,
  };
  const hold = (buttons: number[] = [], axes: number[] = [0, 0], id = "pad", index = 0) => {
    state.pads = [
      {
        id,
        index,
        connected: true,
        mapping: "standard",
        axes,
        buttons: pressed(...buttons).map((down) => ({ pressed: down, touched: down, value: down ? 1 : 0 })),
      } as unknown as Gamepad,
    ];
  };
  const run = (time: number) => {
    const next = frame;
    frame = null;
    next?.(time);
  };
  return { state, source, hold, run, pending: () => frame !== null };
}

function started() {
  const pad = fakePad();
  const fired: [number, Action][] = [];
  let time = 0;
  const loop = gamepadLoop((action) => fired.push([time, action]), pad.source);
  const at = (t: number) => {
    time = t;
    pad.run(t);
  };
  // The first frame clears the neutral gate.
  pad.hold();
  at(0);
  return { pad, fired, at, loop };
}

describe("gamepadLoop", () => {
  test("a held direction fires at once, after 300 ms, then every 120 ms", () => {
    const { pad, fired, at } = started();
    pad.hold([], [0.9, 0]);
    for (let t = 1000; t <= 1600; t += 16) at(t);
    expect(fired.map(([time]) => time)).toEqual([1000, 1304, 1432, 1560]);
    expect(fired.every(([, action]) => action === "right")).toBe(true);
  });

  test("a release and a new push start the 300 ms wait again", () => {
    const { pad, fired, at } = started();
    pad.hold([13]);
    at(100);
    at(250);
    pad.hold();
    at(260);
    pad.hold([13]);
    at(270);
    at(400);
    at(570);
    expect(fired).toEqual([
      [100, "down"],
      [270, "down"],
      [570, "down"],
    ]);
  });

  test("the two directions of a diagonal keep their own timers", () => {
    const { pad, fired, at } = started();
    pad.hold([], [0, -0.8]);
    at(100);
    pad.hold([], [-0.8, -0.8]);
    at(200);
    at(400);
    at(500);
    expect(fired).toEqual([
      [100, "up"],
      [200, "left"],
      [400, "up"],
      [500, "left"],
    ]);
  });

  test("other actions fire once per press", () => {
    const { pad, fired, at } = started();
    pad.hold([0]);
    at(10);
    at(20);
    at(30);
    pad.hold();
    at(40);
    pad.hold([0, 1]);
    at(50);
    expect(fired.map(([, action]) => action)).toEqual(["accept", "accept", "back"]);
  });

  test("a button held when the window gets focus back fires nothing until all are released", () => {
    const { pad, fired, at } = started();
    pad.state.focused = false;
    pad.hold([0]);
    at(10);
    pad.state.focused = true;
    at(20);
    pad.hold([0], [0, 0.9]);
    at(30);
    pad.hold([0]);
    at(40);
    expect(fired).toEqual([]);
    pad.hold();
    at(50);
    pad.hold([0]);
    at(60);
    expect(fired).toEqual([[60, "accept"]]);
  });

  test("a hidden page and a missing pad set the gate too", () => {
    const { pad, fired, at } = started();
    pad.state.hidden = true;
    at(10);
    pad.state.hidden = false;
    pad.hold([1]);
    at(20);
    pad.state.pads = [];
    at(30);
    pad.hold([1]);
    at(40);
    expect(fired).toEqual([]);
  });

  test("a new first pad fires its held buttons once", () => {
    const { pad, fired, at } = started();
    pad.hold([1], [0, 0], "pad");
    at(10);
    pad.hold([1], [0, 0], "other", 1);
    at(20);
    at(30);
    expect(fired).toEqual([
      [10, "back"],
      [20, "back"],
    ]);
  });

  test("pads without the standard mapping are skipped", () => {
    const { pad, fired, at } = started();
    pad.hold([0]);
    const standard = pad.state.pads[0]!;
    pad.state.pads = [{ ...standard, id: "odd", mapping: "" } as Gamepad, null, standard];
    at(10);
    expect(fired).toEqual([[10, "accept"]]);
  });

  test("the capture slot takes the lowest new button and no action fires", () => {
    const { pad, fired, at } = started();
    const captured: number[] = [];
    const release = buttonCapture.register((button) => captured.push(button));
    pad.hold([5]);
    at(10);
    pad.hold([5, 3, 0], [0, 0.9]);
    at(20);
    at(30);
    release();
    pad.hold([5, 3, 0, 1]);
    at(40);
    expect(captured).toEqual([5, 0]);
    expect(fired).toEqual([[40, "back"]]);
  });

  test("bindings are read on every frame and stop cancels the frame", () => {
    const { pad, fired, at, loop } = started();
    saveBindings({ ...defaultBindings, gamepad: gamepad({ find: 3 }) });
    pad.hold([3]);
    at(10);
    expect(fired).toEqual([[10, "find"]]);
    loop.stop();
    expect(pad.pending()).toBe(false);
  });

  test("the latest handler is the one called", () => {
    const { pad, at, loop } = started();
    const later: Action[] = [];
    loop.setHandler((action) => later.push(action));
    pad.hold([0]);
    at(10);
    expect(later).toEqual(["accept"]);
  });
});
