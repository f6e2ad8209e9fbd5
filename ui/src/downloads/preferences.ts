// The Downloads screen's list preferences, kept in the webview's storage.
import { isRecord, pageStorage, readStoredJson, writeStored } from "../host/storage";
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

export function readDownloadsPreferences(storage = pageStorage): DownloadsPreferences {
  const result = defaultDownloadsPreferences();
  const stored = readStoredJson(storage, downloadsStorageKey);
  if (stored === undefined) {
    console.warn("Não foi possível ler as preferências de downloads; usando as padrões.");
    return result;
  }
  if (!isRecord(stored)) return result;
  for (const key of ["view", "keep", "filter"] as const) {
    if (!(key in stored) || stored[key] === null || stored[key] === undefined) continue;
    const value = stored[key];
    if ((allowed[key] as readonly unknown[]).includes(value)) (result as unknown as Record<string, unknown>)[key] = value;
    else console.warn(`Preferência de downloads inválida (${key}); usando a padrão.`);
  }
  return result;
}

export function writeDownloadsPreferences(
  preferences: DownloadsPreferences,
  storage = pageStorage,
): void {
  const { view, keep, filter } = preferences;
  if (!writeStored(storage, downloadsStorageKey, JSON.stringify({ view, keep, filter }))) {
    console.warn("Não foi possível salvar as preferências de downloads; elas valem só até fechar o app.");
  }
}
