import { describe, expect, test } from "vitest";
import { pickFocusTarget, type Rect } from "./navigation";

const box = (x: number, y: number, width = 10, height = 10): Rect => ({ x, y, width, height });

describe("pickFocusTarget", () => {
  test.each([
    { name: "nothing focused takes the first in the list", current: null, direction: "down", rects: [["a", box(0, 50)], ["b", box(0, 0)]], expected: "a" },
    { name: "an empty list gives none", current: null, direction: "down", rects: [], expected: null },
    { name: "an unknown current takes the first", current: "z", direction: "up", rects: [["a", box(0, 0)]], expected: "a" },
    { name: "exactly one pixel ahead is not a target", current: "a", direction: "right", rects: [["a", box(0, 0)], ["b", box(1, 0)]], expected: null },
    { name: "just over one pixel ahead is", current: "a", direction: "right", rects: [["a", box(0, 0)], ["b", box(1.5, 0)]], expected: "b" },
    { name: "nothing behind counts", current: "a", direction: "left", rects: [["a", box(0, 0)], ["b", box(40, 0)]], expected: null },
    {
      name: "a tie goes to document order",
      current: "a",
      direction: "down",
      rects: [["a", box(50, 0)], ["b", box(30, 40)], ["c", box(70, 40)]],
      expected: "b",
    },
    {
      name: "the nearer row wins while both lie on the centre line",
      current: "a",
      direction: "down",
      rects: [["a", box(0, 0)], ["far", box(0, 100)], ["near", box(0, 30)]],
      expected: "near",
    },
    {
      // 20 px further down but in line beats 10 px off the line: 4 × 10 > 20.
      name: "the gap weighting flips a choice",
      current: "a",
      direction: "down",
      rects: [["a", box(0, 0)], ["aside", box(15, 30)], ["inline", box(0, 50)]],
      expected: "inline",
    },
    {
      // With the side one only 4 px off the line: 30 + 16 < 50.
      name: "a small gap keeps the nearer one",
      current: "a",
      direction: "down",
      rects: [["a", box(0, 0)], ["aside", box(9, 30)], ["inline", box(0, 50)]],
      expected: "aside",
    },
    {
      name: "up and left measure the other way",
      current: "a",
      direction: "up",
      rects: [["a", box(0, 100)], ["b", box(0, 0)], ["c", box(0, 60)]],
      expected: "c",
    },
  ] as const)("$name", ({ current, direction, rects, expected }) => {
    expect(pickFocusTarget<string>(current, direction, rects)).toBe(expected);
  });
});
