// The webview's own storage, where the page keeps its preferences as JSON.
// Any of its calls may throw (storage turned off or full); a preference that
// cannot be read or saved falls back without stopping the page.
export type StorageSource = () => Storage;

export const pageStorage: StorageSource = () => window.localStorage;

export const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// The value stored under `key`: null when there is none, undefined when the
// storage refuses the read or the text is not JSON.
export function readStoredJson(storage: StorageSource, key: string): unknown {
  try {
    const text = storage().getItem(key);
    return text === null ? null : JSON.parse(text);
  } catch {
    return undefined;
  }
}

// False when the storage refuses the write.
export function writeStored(storage: StorageSource, key: string, text: string): boolean {
  try {
    storage().setItem(key, text);
    return true;
  } catch {
    return false;
  }
}
