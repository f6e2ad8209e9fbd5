// How each control of the on-screen keyboard changes the search text.
export const keyboardKeys = [..."1234567890qwertyuiopasdfghjklzxcvbnm"];

export const searchTextLimit = 100;

export type KeyboardControl = { key: string } | "space" | "backspace" | "clear";

export function nextSearchText(text: string, control: KeyboardControl): string {
  if (control === "space") return (text + " ").slice(0, searchTextLimit);
  if (control === "backspace") return text.slice(0, -1);
  if (control === "clear") return "";
  return (text + control.key.toLowerCase()).slice(0, searchTextLimit);
}
