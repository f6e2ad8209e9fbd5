// The library query and what the screen derives from it: the view, the
// labels of sorts and filters, the active filters with their removals.
import type {
  CatalogQuery,
  ConsoleSummary,
  Family,
  InstallationFilter,
  SizeFilter,
  SortOrder,
} from "../client/types";
import type { IconName } from "../widgets/Icon";

export type LibraryView = "all" | "favorites" | "installed";
export type ViewMode = "grid" | "compact" | "list";

export const libraryPageSize = 48;
export const searchLimit = 100;

export const sortOptions: readonly { value: SortOrder; label: string }[] = [
  { value: "name-asc", label: "Nome: A–Z" },
  { value: "name-desc", label: "Nome: Z–A" },
  { value: "console", label: "Console" },
  { value: "size-desc", label: "Maior tamanho" },
  { value: "size-asc", label: "Menor tamanho" },
  { value: "recently-played", label: "Jogados recentemente" },
  { value: "recently-installed", label: "Instalados recentemente" },
];

export const installationOptions: readonly { value: InstallationFilter | "any"; label: string }[] = [
  { value: "any", label: "Todos" },
  { value: "installed", label: "Instalados" },
  { value: "available", label: "Não instalados" },
];

export const sizeOptions: readonly { value: SizeFilter | "any"; label: string }[] = [
  { value: "any", label: "Qualquer" },
  { value: "small", label: "Até 100 MB" },
  { value: "medium", label: "100 MB a 1 GB" },
  { value: "large", label: "1 a 8 GB" },
  { value: "huge", label: "Mais de 8 GB" },
];

export const viewModeOptions: readonly { value: ViewMode; label: string; icon: IconName }[] = [
  { value: "grid", label: "Grade", icon: "grid" },
  { value: "compact", label: "Grade compacta", icon: "gridSmall" },
  { value: "list", label: "Lista", icon: "viewList" },
];

export const familyLabels: Readonly<Record<Family, string>> = { nintendo: "Nintendo", playstation: "PlayStation" };

export const isSortOrder = (value: unknown): value is SortOrder => sortOptions.some((option) => option.value === value);
export const isViewMode = (value: unknown): value is ViewMode =>
  viewModeOptions.some((option) => option.value === value);

export function viewOf(query: CatalogQuery): LibraryView {
  if (query.installedOnly) return "installed";
  if (query.favoritesOnly) return "favorites";
  return "all";
}

// The changes that turn any query into the start of a view.
export function viewChanges(view: LibraryView, sort: SortOrder): Partial<CatalogQuery> {
  return {
    favoritesOnly: view === "favorites" ? true : null,
    installedOnly: view === "installed" ? true : null,
    query: "",
    consoleSlug: null,
    family: null,
    installation: null,
    size: null,
    sort,
  };
}

// Absent keys are left out of the argument; the search text, when present, is
// sent as it stands (an empty text included).
export function requestOf(query: CatalogQuery): CatalogQuery {
  const request: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(query)) {
    if (value !== null && value !== undefined) request[key] = value;
  }
  return request as unknown as CatalogQuery;
}

export function mergeQuery(query: CatalogQuery, changes: Partial<CatalogQuery>): CatalogQuery {
  const merged = { ...query, ...changes, page: changes.page ?? 1, pageSize: libraryPageSize };
  return requestOf(merged);
}

export function consoleName(consoles: readonly ConsoleSummary[], slug: string): string {
  return consoles.find((entry) => entry.slug === slug)?.name ?? slug.toUpperCase();
}

export interface ActiveFilter {
  key: "search" | "console" | "family" | "installation" | "size";
  label: string;
  remove: Partial<CatalogQuery>;
}

export function activeFilters(query: CatalogQuery, consoles: readonly ConsoleSummary[]): ActiveFilter[] {
  const filters: ActiveFilter[] = [];
  if (query.query) filters.push({ key: "search", label: `Busca: “${query.query}”`, remove: { query: "" } });
  if (query.consoleSlug) {
    const name = consoles.find((entry) => entry.slug === query.consoleSlug)?.name ?? query.consoleSlug;
    filters.push({ key: "console", label: name, remove: { consoleSlug: null, family: null } });
  } else if (query.family) {
    filters.push({ key: "family", label: familyLabels[query.family], remove: { family: null } });
  }
  if (query.installation) {
    const label = installationOptions.find((option) => option.value === query.installation)?.label ?? query.installation;
    filters.push({ key: "installation", label, remove: { installation: null } });
  }
  if (query.size) {
    const label = sizeOptions.find((option) => option.value === query.size)?.label ?? query.size;
    filters.push({ key: "size", label, remove: { size: null } });
  }
  return filters;
}

export function allRemovals(filters: readonly ActiveFilter[]): Partial<CatalogQuery> {
  return Object.assign({}, ...filters.map((filter) => filter.remove)) as Partial<CatalogQuery>;
}

export function libraryTitle(query: CatalogQuery, consoles: readonly ConsoleSummary[]): string {
  const view = viewOf(query);
  if (view === "installed") return "Instalados";
  if (view === "favorites") return "Favoritos";
  if (query.consoleSlug) return consoles.find((entry) => entry.slug === query.consoleSlug)?.name ?? query.consoleSlug;
  if (query.family) return familyLabels[query.family];
  return "Biblioteca";
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / libraryPageSize));
}
