// The state of the library screen that outlives it: the catalog and its
// consoles, the query with its stored sort and view, the three queries on
// screen, favourites, the game whose details are open and the search keyboard.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { getCatalogState, getGame, getUpdateState, listConsoles, setFavorite, syncCatalog } from "../client/commands";
import { normalizeError, type ErrorRecord } from "../client/errors";
import type { CatalogQuery, CatalogState, ConsoleSummary, LibraryGame, SortOrder } from "../client/types";
import { useBindings } from "../input/bindings";
import { useAction } from "../widgets/useAction";
import { useAlive } from "../widgets/useAlive";
import { useLatest } from "../widgets/useLatest";
import { useCatalogQueryLoader, type CatalogQueryLoader } from "./catalogQueryLoader";
import { useFavoriteFocus } from "./favoriteFocus";
import { readLibraryPreferences, writeLibraryPreferences, type LibraryPreferences } from "./preferences";
import { libraryPageSize, mergeQuery, requestOf, viewChanges, viewOf, type LibraryView, type ViewMode } from "./query";

export interface LibraryState {
  query: CatalogQuery;
  view: LibraryView;
  viewMode: ViewMode;
  // Empty until the list has been read, as `consolesRead` tells.
  consoles: readonly ConsoleSummary[];
  consolesRead: boolean;
  catalogState: CatalogState | null;
  // The application's version, read along with each synchronisation.
  version: string | null;
  syncing: boolean;
  pageLoader: CatalogQueryLoader;
  countLoader: CatalogQueryLoader;
  continueLoader: CatalogQueryLoader;
  // The key that puts the focus in the search box.
  findKey: string;
  shellError: ErrorRecord | null;
  setShellError: (error: ErrorRecord | null) => void;
  // The game whose favourite mark is being saved.
  favoriteBusy: string | null;
  // The game whose details are open, and the control they return the focus to.
  openGame: LibraryGame | null;
  detailsTrigger: HTMLElement | null;
  keyboardOpen: boolean;
  setKeyboardOpen: (open: boolean) => void;
  changeQuery: (changes: Partial<CatalogQuery>) => void;
  changeSort: (sort: SortOrder) => void;
  changeViewMode: (mode: ViewMode) => void;
  showLibraryView: (view: LibraryView) => void;
  turnPage: (page: number) => void;
  reloadQueries: () => void;
  refreshCatalog: () => void;
  retry: () => void;
  openAccess: () => void;
  openGameFrom: (game: LibraryGame, control: HTMLElement) => void;
  openGameById: (id: string) => void;
  closeGame: () => void;
  toggleFavorite: (game: LibraryGame) => void;
  // The first read of the catalog; `useLibraryStart` runs it.
  start: () => void;
}

interface LibraryOptions {
  // Brings the library screen forward after a change of its query.
  showLibrary: () => void;
  openAccess: () => void;
}

// Wraps an answer's handler so it does nothing once the shell has left.
function ifAlive<T>(aliveRef: RefObject<boolean>, apply: (value: T) => void): (value: T) => void {
  return (value: T) => {
    if (aliveRef.current) apply(value);
  };
}

// The query with its stored sort and view, and the three queries it puts on
// screen: the page, the count of the favourites or installed games, and the
// games to continue.
function useLibraryQuery(showLibrary: () => void) {
  const [preferences, setPreferences] = useState<LibraryPreferences>(() => readLibraryPreferences());
  const [query, setQuery] = useState<CatalogQuery>(() =>
    requestOf({ page: 1, pageSize: libraryPageSize, sort: preferences.sort.all }),
  );

  const view = viewOf(query);
  const pageLoader = useCatalogQueryLoader(query);
  const countLoader = useCatalogQueryLoader(
    view === "all"
      ? null
      : { [view === "favorites" ? "favoritesOnly" : "installedOnly"]: true, page: 1, pageSize: 1 },
  );
  const continueLoader = useCatalogQueryLoader(
    view === "all" ? { installedOnly: true, sort: "recently-played", page: 1, pageSize: 4 } : null,
  );
  const loadersRef = useLatest({ pageLoader, countLoader, continueLoader });
  const reloadQueries = useCallback(() => {
    const current = loadersRef.current;
    current.pageLoader.reload();
    current.countLoader.reload();
    current.continueLoader.reload();
  }, [loadersRef]);

  const changeQuery = useCallback(
    (changes: Partial<CatalogQuery>) => {
      setQuery((current) => mergeQuery(current, changes));
      showLibrary();
    },
    [showLibrary],
  );

  const storePreferences = useCallback((next: LibraryPreferences) => {
    setPreferences(next);
    writeLibraryPreferences(next);
  }, []);

  const showLibraryView = useCallback(
    (target: LibraryView) => changeQuery(viewChanges(target, preferences.sort[target])),
    [changeQuery, preferences],
  );

  const changeSort = useCallback(
    (sort: SortOrder) => {
      changeQuery({ sort });
      storePreferences({ ...preferences, sort: { ...preferences.sort, [view]: sort } });
    },
    [changeQuery, storePreferences, preferences, view],
  );

  const changeViewMode = useCallback(
    (mode: ViewMode) => storePreferences({ ...preferences, view: mode }),
    [storePreferences, preferences],
  );

  const setPage = useCallback((page: number) => setQuery((current) => ({ ...current, page })), []);

  return {
    query,
    view,
    viewMode: preferences.view,
    pageLoader,
    countLoader,
    continueLoader,
    reloadQueries,
    changeQuery,
    changeSort,
    changeViewMode,
    showLibraryView,
    setPage,
  };
}

const noConsoles: readonly ConsoleSummary[] = [];

// The catalog's state and consoles, and its synchronisation, which also reads
// the application's version.
function useCatalog(reloadQueries: () => void, setShellError: (error: ErrorRecord | null) => void) {
  const [consoles, setConsoles] = useState<ConsoleSummary[] | null>(null);
  const [catalogState, setCatalogState] = useState<CatalogState | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const [syncing, setSyncing] = useState(false);
  const aliveRef = useAlive();

  const synchronise = useCallback(async () => {
    setSyncing(true);
    setShellError(null);
    getUpdateState().then(
      ifAlive(aliveRef, (state) => setVersion(state.currentVersion)),
      ifAlive(aliveRef, (error: unknown) => setShellError(normalizeError(error))),
    );
    try {
      const result = await syncCatalog();
      if (!aliveRef.current) return;
      setCatalogState(result.state);
      const list = await listConsoles();
      if (!aliveRef.current) return;
      setConsoles(list);
      reloadQueries();
    } catch (error) {
      if (aliveRef.current) setShellError(normalizeError(error));
    } finally {
      if (aliveRef.current) setSyncing(false);
    }
  }, [aliveRef, reloadQueries, setShellError]);
  const refreshCatalog = useCallback(() => void synchronise(), [synchronise]);

  const start = useCallback(() => {
    Promise.all([getCatalogState(), listConsoles()])
      .then(
        ifAlive(aliveRef, ([state, list]: [CatalogState, ConsoleSummary[]]) => {
          setCatalogState(state);
          setConsoles(list);
        }),
        ifAlive(aliveRef, (error: unknown) => setShellError(normalizeError(error))),
      )
      .then(() => {
        if (aliveRef.current) void synchronise();
      });
  }, [aliveRef, synchronise, setShellError]);

  return {
    consoles: consoles ?? noConsoles,
    consolesRead: consoles !== null,
    catalogState,
    version,
    syncing,
    refreshCatalog,
    start,
  };
}

export function useLibraryState(options: LibraryOptions): LibraryState {
  const optionsRef = useLatest(options);
  const [shellError, setShellError] = useState<ErrorRecord | null>(null);
  const [openGame, setOpenGame] = useState<LibraryGame | null>(null);
  const { busy: favoriteBusy, run: runFavorite } = useAction<string>();
  const [keyboardOpen, setKeyboardOpen] = useState(false);
  const [detailsTrigger, setDetailsTrigger] = useState<HTMLElement | null>(null);
  const aliveRef = useAlive();
  const findKey = useBindings().keyboard.find;
  const showLibrary = useCallback(() => optionsRef.current.showLibrary(), [optionsRef]);
  const { setPage, ...library } = useLibraryQuery(showLibrary);
  const { reloadQueries } = library;
  const catalog = useCatalog(reloadQueries, setShellError);

  const focus = useFavoriteFocus({
    query: library.query,
    pageLoader: library.pageLoader,
    favoriteBusy,
    dialogOpen: openGame !== null || keyboardOpen,
    setPage,
  });

  const turnPage = useCallback(
    (page: number) => {
      focus.firstGameAfterTurn();
      setPage(page);
    },
    [focus, setPage],
  );

  const toggleFavorite = (game: LibraryGame) =>
    void runFavorite(game.id, () => setFavorite(game.id, !game.favorite), {
      start: () => {
        focus.remember(game);
        setShellError(null);
      },
      succeeded: (_, alive) => {
        if (!alive) return;
        focus.saved();
        setOpenGame((shown) => (shown && shown.id === game.id ? { ...shown, favorite: !game.favorite } : shown));
        reloadQueries();
      },
      failed: (error, alive) => {
        focus.forget();
        if (alive) setShellError(normalizeError(error));
      },
    });

  const openGameFrom = (game: LibraryGame, control: HTMLElement) => {
    setDetailsTrigger(control);
    setOpenGame(game);
  };

  const showGameById = useCallback(
    async (id: string) => {
      const active = document.activeElement;
      setDetailsTrigger(active instanceof HTMLButtonElement ? active : null);
      try {
        const game = await getGame(id);
        if (aliveRef.current) setOpenGame(game);
      } catch (error) {
        if (aliveRef.current) setShellError(normalizeError(error));
      }
    },
    [aliveRef],
  );
  const openGameById = useCallback((id: string) => void showGameById(id), [showGameById]);

  const closeGame = useCallback(() => setOpenGame(null), []);

  const retry = () => {
    setShellError(null);
    reloadQueries();
    catalog.refreshCatalog();
  };

  return {
    ...library,
    ...catalog,
    findKey,
    shellError,
    setShellError,
    favoriteBusy,
    openGame,
    detailsTrigger,
    keyboardOpen,
    setKeyboardOpen,
    turnPage,
    retry,
    openAccess: () => optionsRef.current.openAccess(),
    openGameFrom,
    openGameById,
    closeGame,
    toggleFavorite,
  };
}

// Reads the stored catalog state and consoles once, then synchronises; once
// also when a development remount runs the effects twice. Apart from
// `useLibraryState` so the shell starts it after subscribing to the runtime
// events: first the library's queries, then the subscriptions, then the catalog.
export function useLibraryStart({ start }: Pick<LibraryState, "start">): void {
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    start();
  }, [start]);
}
