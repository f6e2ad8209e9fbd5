// The Downloads screen's list preferences, kept in the webview's storage.
import type { KeepPreference } from "./queue";

export type DownloadsView = "detailed" | "compact";
export type DownloadsFilter = "all" | "active" | "ready" | "canceled";

export interface DownloadsPreferences {
  view: DownloadsView;
  keep: KeepPreference;
  filter: DownloadsFilter;
}

export const downloadsStorageKey = "launcher.downloads";

const allowed: { [K in keyof DownloadsPreferences]: readonly DownloadsPreferences[K][] } = {
  view: ["detailed", "compact"],
  keep: ["always", "day", "week"],
  filter: ["all", "active", "ready", "canceled"],
};

export const defaultDownloadsPreferences = (): DownloadsPreferences => ({ view: "detailed", keep: "always", filter: "all" });

export function readDownloadsPreferences(storage: () => Storage = () => window.localStorage): DownloadsPreferences {
  const result = defaultDownloadsPreferences();
  let stored: unknown;
  try {
    const text = storage().getItem(downloadsStorageKey);
    stored = text === null ? null : JSON.parse(text);
  } catch {
    console.warn("Não foi possível ler as preferências de downloads; usando as padrões.");
    return result;
  }
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return result;
  const record = stored as Record<string, unknown>;
  for (const key of ["view", "keep", "filter"] as const) {
    if (!(key in record) || record[key] === null || record[key] === undefined) continue;
    const value = record[key];
    if ((allowed[key] as readonly unknown[]).includes(value)) (result as unknown as Record<string, unknown>)[key] = value;
    else console.warn(`Preferência de downloads inválida (${key}); usando a padrão.`);
  }
  return result;
}

export function writeDownloadsPreferences(
  preferences: DownloadsPreferences,
  storage: () => Storage = () => window.localStorage,
): void {
  try {
    const { view, keep, filter } = preferences;
    storage().setItem(downloadsStorageKey, JSON.stringify({ view, keep, filter }));
  } catch {
    console.warn("Não foi possível salvar as preferências de downloads; elas valem só até fechar o app.");
  }
}
