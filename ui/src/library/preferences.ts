// The view mode and the sort of each view, kept in the webview's storage.
import type { SortOrder } from "../client/types";
import { isRecord, pageStorage, readStoredJson, writeStored } from "../host/storage";
import { isSortOrder, isViewMode, type LibraryView, type ViewMode } from "./query";

export interface LibraryPreferences {
  view: ViewMode;
  sort: Record<LibraryView, SortOrder>;
}

export const libraryStorageKey = "launcher.library";

export function defaultLibraryPreferences(): LibraryPreferences {
  return { view: "grid", sort: { all: "name-asc", favorites: "name-asc", installed: "recently-played" } };
}

const views: readonly LibraryView[] = ["all", "favorites", "installed"];

export function readLibraryPreferences(storage = pageStorage): LibraryPreferences {
  const result = defaultLibraryPreferences();
  const stored = readStoredJson(storage, libraryStorageKey);
  if (stored === undefined) {
    console.warn("Não foi possível ler as preferências da biblioteca; usando as padrões.");
    return result;
  }
  if (!isRecord(stored)) return result;
  if ("view" in stored) {
    if (isViewMode(stored.view)) result.view = stored.view;
    else console.warn("Visualização da biblioteca inválida; usando a padrão.");
  }
  const sort = isRecord(stored.sort) ? stored.sort : {};
  for (const view of views) {
    if (!(view in sort)) continue;
    const value = sort[view];
    if (isSortOrder(value)) result.sort[view] = value;
    else console.warn(`Ordem da biblioteca inválida (${view}); usando a padrão.`);
  }
  return result;
}

export function writeLibraryPreferences(
  preferences: LibraryPreferences,
  storage = pageStorage,
): void {
  if (!writeStored(storage, libraryStorageKey, JSON.stringify(preferences))) {
    console.warn("Não foi possível salvar as preferências da biblioteca; elas valem só até fechar o app.");
  }
}
