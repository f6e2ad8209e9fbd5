import { describe, expect, test } from "vitest";
import { keyboardKeys, nextSearchText, type KeyboardControl } from "./searchText";

const full = "a".repeat(100);

describe("the on-screen keyboard's controls", () => {
  test("36 keys: the digits, then the letter rows", () => {
    expect(keyboardKeys).toHaveLength(36);
    expect(keyboardKeys.slice(0, 10).join("")).toBe("1234567890");
    expect(keyboardKeys.slice(10, 20).join("")).toBe("qwertyuiop");
  });

  test.each<{ text: string; control: KeyboardControl; next: string }>([
    { text: "mar", control: { key: "i" }, next: "mari" },
    { text: "mar", control: { key: "Q" }, next: "marq" },
    { text: "mar", control: "space", next: "mar " },
    { text: "mar", control: "backspace", next: "ma" },
    { text: "", control: "backspace", next: "" },
    { text: "mario kart", control: "clear", next: "" },
    { text: full, control: { key: "b" }, next: full },
    { text: full, control: "space", next: full },
    { text: full, control: "backspace", next: "a".repeat(99) },
  ])("$control on '$text'", ({ text, control, next }) => {
    expect(nextSearchText(text, control)).toBe(next);
  });
});
