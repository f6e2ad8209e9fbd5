import { describe, expect, test, vi } from "vitest";
import type { CatalogQuery, ConsoleSummary } from "../client/types";
import { emptyCase } from "./LibraryScreen";
import { activeFilters, allRemovals, libraryTitle, mergeQuery, pageCount, requestOf, viewChanges, viewOf } from "./query";

const consoles: ConsoleSummary[] = [
  { slug: "snes", name: "Super Nintendo", family: "nintendo", emulator: "RetroArch", total: 3 },
];
const base: CatalogQuery = { page: 1, pageSize: 48, sort: "name-asc" };

describe("the library query", () => {
  test("absent keys are left out and an empty search stays an empty text", () => {
    expect(requestOf({ ...base, query: "", consoleSlug: null, family: undefined, size: null })).toEqual({ ...base, query: "" });
    expect(JSON.stringify(requestOf({ ...base, favoritesOnly: null }))).toBe('{"page":1,"pageSize":48,"sort":"name-asc"}');
  });

  test("a change goes back to page 1 and keeps the page size", () => {
    expect(mergeQuery({ ...base, page: 3 }, { query: "zelda" })).toEqual({ ...base, query: "zelda" });
  });

  test("switching views empties the search, drops every filter and takes the view's sort", () => {
    const filtered: CatalogQuery = {
      ...base,
      favoritesOnly: true,
      query: "mario",
      consoleSlug: "snes",
      family: "nintendo",
      installation: "installed",
      size: "small",
      page: 2,
    };
    const next = mergeQuery(filtered, viewChanges("installed", "recently-played"));
    expect(next).toEqual({ page: 1, pageSize: 48, sort: "recently-played", installedOnly: true, query: "" });
    expect(viewOf(next)).toBe("installed");
  });

  test("active filters in order, with their labels and removals", () => {
    const query: CatalogQuery = { ...base, query: "zelda", consoleSlug: "snes", family: "nintendo", installation: "available", size: "huge" };
    const filters = activeFilters(query, consoles);
    expect(filters.map((filter) => filter.label)).toEqual(["Busca: “zelda”", "Super Nintendo", "Não instalados", "Mais de 8 GB"]);
    expect(filters[1]!.remove).toEqual({ consoleSlug: null, family: null });
    expect(allRemovals(filters)).toEqual({ query: "", consoleSlug: null, family: null, installation: null, size: null });
    expect(activeFilters({ ...base, consoleSlug: "n64" }, consoles)[0]!.label).toBe("n64");
    expect(activeFilters({ ...base, family: "playstation" }, consoles).map((filter) => [filter.label, filter.remove])).toEqual([
      ["PlayStation", { family: null }],
    ]);
    expect(activeFilters(base, consoles)).toEqual([]);
  });

  test.each([
    [{ ...base, installedOnly: true, consoleSlug: "snes" }, "Instalados"],
    [{ ...base, favoritesOnly: true }, "Favoritos"],
    [{ ...base, consoleSlug: "snes", family: "nintendo" as const }, "Super Nintendo"],
    [{ ...base, family: "playstation" as const }, "PlayStation"],
    [base, "Biblioteca"],
  ])("title of %j is %s", (query, title) => {
    expect(libraryTitle(query, consoles)).toBe(title);
  });

  test.each([
    [0, 1],
    [1, 1],
    [48, 1],
    [49, 2],
    [97, 3],
  ])("%d games make %d pages", (total, pages) => {
    expect(pageCount(total)).toBe(pages);
  });
});

describe("empty states", () => {
  const calls = () => ({ changeQuery: vi.fn(), showLibraryView: vi.fn(), refreshCatalog: vi.fn() });
  test.each([
    { view: "favorites" as const, filtered: true, total: 5, heading: "Nenhum jogo encontrado", button: "Limpar filtros" },
    { view: "installed" as const, filtered: false, total: 5, heading: "Nenhum jogo instalado", button: "Explorar biblioteca" },
    { view: "favorites" as const, filtered: false, total: 0, heading: "Seus favoritos começam aqui", button: "Explorar biblioteca" },
    { view: "all" as const, filtered: false, total: 0, heading: "Sua biblioteca está pronta para começar", button: "Atualizar catálogo" },
    { view: "all" as const, filtered: false, total: 5, heading: "Nenhum jogo encontrado", button: "Atualizar catálogo" },
  ])("$view, filtered $filtered, catalog $total", ({ view, filtered, total, heading, button }) => {
    const props = { ...calls(), catalogState: { revision: null, syncedAt: null, total } };
    const filters = filtered ? activeFilters({ ...base, query: "x", size: "small" }, consoles) : [];
    const chosen = emptyCase(props, view, filters);
    expect([chosen.heading, chosen.button]).toEqual([heading, button]);
    chosen.action();
    if (button === "Limpar filtros") expect(props.changeQuery).toHaveBeenCalledWith({ query: "", size: null });
    if (button === "Explorar biblioteca") expect(props.showLibraryView).toHaveBeenCalledWith("all");
    if (button === "Atualizar catálogo") expect(props.refreshCatalog).toHaveBeenCalled();
  });
});
