// What a key looks like on screen.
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

// The find action's key until the binding record is read here: the hint in
// the search field shows this one.
export const defaultFindKey = "/";
