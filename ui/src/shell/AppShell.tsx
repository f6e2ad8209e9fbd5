// The one page of the desktop application: the frame (rail, sidebar, top bar,
// notices, view stage) and the state that outlives the screens.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import {
  getCatalogState,
  getGame,
  getUpdateState,
  listConsoles,
  setFavorite,
  syncCatalog,
} from "../client/commands";
import { normalizeError, type ErrorRecord } from "../client/errors";
import type { CatalogQuery, CatalogState, ConsoleSummary, LibraryGame, SortOrder } from "../client/types";
import { dragRegionAttribute, insideDesktopApp } from "../host/bridge";
import { GameDetails } from "../details/GameDetails";
import { DownloadsScreen } from "../downloads/DownloadsScreen";
import { useBindings } from "../input/bindings";
import { useInputRouter, type InputCallbacks } from "../input/inputRouter";
import { SearchKeyboard } from "../keyboard/SearchKeyboard";
import { useCatalogQueryLoader } from "../library/catalogQueryLoader";
import { useFavoriteFocus } from "../library/favoriteFocus";
import { LibraryScreen } from "../library/LibraryScreen";
import { focusSearchBox, searchBox } from "../library/searchBox";
import { usePreparationController } from "../settings/preparationController";
import { SettingsScreen, type SettingsSection } from "../settings/SettingsScreen";
import { readLibraryPreferences, writeLibraryPreferences, type LibraryPreferences } from "../library/preferences";
import {
  libraryPageSize,
  libraryTitle,
  mergeQuery,
  requestOf,
  viewChanges,
  viewOf,
  type LibraryView,
  type ViewMode,
} from "../library/query";
import { useAction } from "../widgets/useAction";
import { useAlive } from "../widgets/useAlive";
import { useLatest } from "../widgets/useLatest";
import { useFullscreenControl } from "./fullscreenControl";
import { Rail, type Screen } from "./Rail";
import { useRuntimeSnapshot } from "./runtimeSnapshot";
import { ShellNotices } from "./ShellNotices";
import { Sidebar } from "./Sidebar";
import { useThemePreference } from "./theme";
import { TopBar } from "./TopBar";

export type { SettingsSection };

const macintosh = () => /Macintosh|Mac OS X/.test(navigator.userAgent);

// `desktop`: whether the page runs inside the desktop application, which the
// page reads once at load. `onInputCallbacks` receives the router's callbacks
// whenever they change, for a router mounted outside the shell.
// Wraps an answer's handler so it does nothing once the shell has left.
function ifAlive<T>(aliveRef: RefObject<boolean>, apply: (value: T) => void): (value: T) => void {
  return (value: T) => {
    if (aliveRef.current) apply(value);
  };
}

export function AppShell({
  desktop = insideDesktopApp,
  onInputCallbacks,
}: {
  desktop?: boolean;
  onInputCallbacks?: (callbacks: InputCallbacks) => void;
}) {
  const [preferences, setPreferences] = useState<LibraryPreferences>(() => readLibraryPreferences());
  const [screen, setScreen] = useState<Screen>("library");
  const [settingsSection, setSettingsSection] = useState<SettingsSection>("general");
  const [settingsProfile, setSettingsProfile] = useState("nes");
  const [focusAccess, setFocusAccess] = useState(false);
  const [libraryQuery, setLibraryQuery] = useState<CatalogQuery>(() =>
    requestOf({ page: 1, pageSize: libraryPageSize, sort: preferences.sort.all }),
  );
  const [consoles, setConsoles] = useState<ConsoleSummary[]>([]);
  const [catalogState, setCatalogState] = useState<CatalogState | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [shellError, setShellError] = useState<ErrorRecord | null>(null);
  const [openGame, setOpenGame] = useState<LibraryGame | null>(null);
  // The game whose favourite mark is being saved.
  const { busy: favoriteBusy, run: runFavorite } = useAction<string>();
  const [keyboardOpen, setKeyboardOpen] = useState(false);
  const [detailsTrigger, setDetailsTrigger] = useState<HTMLElement | null>(null);
  const [theme, setTheme] = useThemePreference();
  const aliveRef = useAlive();
  // The start sequence runs once, also when a development remount runs the
  // effects twice.
  const started = useRef(false);

  const view = viewOf(libraryQuery);
  const pageLoader = useCatalogQueryLoader(libraryQuery);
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

  const runtime = useRuntimeSnapshot(desktop, reloadQueries);
  const preparation = usePreparationController();

  const refreshCatalog = useCallback(async () => {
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
  }, [aliveRef, reloadQueries]);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    Promise.all([getCatalogState(), listConsoles()])
      .then(
        ifAlive(aliveRef, ([state, list]: [CatalogState, ConsoleSummary[]]) => {
          setCatalogState(state);
          setConsoles(list);
        }),
        ifAlive(aliveRef, (error: unknown) => setShellError(normalizeError(error))),
      )
      .then(() => {
        if (aliveRef.current) void refreshCatalog();
      });
  }, [aliveRef, refreshCatalog]);

  const changeQuery = useCallback((changes: Partial<CatalogQuery>) => {
    setLibraryQuery((query) => mergeQuery(query, changes));
    setScreen("library");
  }, []);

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

  const setPage = useCallback((page: number) => setLibraryQuery((query) => ({ ...query, page })), []);

  const focus = useFavoriteFocus({
    query: libraryQuery,
    pageLoader,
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

  const toggleFavorite = async (game: LibraryGame) => {
    await runFavorite(game.id, () => setFavorite(game.id, !game.favorite), {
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
  };

  const openScreen = useCallback((target: Screen, section?: SettingsSection) => {
    setOpenGame(null);
    setFocusAccess(section === "access");
    if (section) setSettingsSection(section);
    setScreen(target);
  }, []);

  const openGameFrom = (game: LibraryGame, control: HTMLElement) => {
    setDetailsTrigger(control);
    setOpenGame(game);
  };

  const openGameById = useCallback(async (id: string) => {
    const active = document.activeElement;
    setDetailsTrigger(active instanceof HTMLButtonElement ? active : null);
    try {
      const game = await getGame(id);
      if (aliveRef.current) setOpenGame(game);
    } catch (error) {
      if (aliveRef.current) setShellError(normalizeError(error));
    }
  }, [aliveRef]);

  const fullscreen = useFullscreenControl(setShellError);

  const pendingSearchFocus = useRef(false);
  const focusSearch = useCallback(() => {
    const box = searchBox();
    if (screen === "library" && box) {
      box.focus();
      return;
    }
    pendingSearchFocus.current = true;
    setScreen("library");
  }, [screen]);
  useEffect(() => {
    if (screen !== "library" || !pendingSearchFocus.current) return;
    pendingSearchFocus.current = false;
    focusSearchBox();
  }, [screen]);

  // The callbacks of the input router (gamepad and keys), mounted here for
  // the life of the page.
  const routerCallbacks = useMemo<InputCallbacks>(
    () => ({
      onFind: focusSearch,
      onSearch: () => setKeyboardOpen(true),
      onBack: () => {
        if (keyboardOpen) setKeyboardOpen(false);
        else if (openGame) setOpenGame(null);
        else void fullscreen.exit();
      },
      onFullscreen: () => void fullscreen.toggle(),
      onExitFullscreen: () => void fullscreen.exit(),
    }),
    [focusSearch, keyboardOpen, openGame, fullscreen],
  );
  useInputRouter(routerCallbacks);
  useEffect(() => {
    onInputCallbacks?.(routerCallbacks);
  }, [onInputCallbacks, routerCallbacks]);
  const findKey = useBindings().keyboard.find;

  const title =
    screen === "downloads" ? "Downloads" : screen === "settings" ? "Configurações" : libraryTitle(libraryQuery, consoles);
  const titlebar = macintosh();

  const prepareEmulator = useCallback(
    (game: LibraryGame) => {
      setSettingsProfile(game.consoleSlug);
      openScreen("settings", "emulators");
    },
    [openScreen],
  );

  return (
    <div className={titlebar ? "launcher-window has-titlebar" : "launcher-window"}>
      {titlebar && <div className="window-titlebar" {...{ [dragRegionAttribute]: "" }} />}
      <div className={screen === "library" ? "launcher-shell" : "launcher-shell without-sidebar"}>
        <Rail
          screen={screen}
          view={view}
          snapshot={runtime.snapshot}
          showLibraryView={showLibraryView}
          openScreen={openScreen}
        />
        {screen === "library" && (
          <Sidebar
            consoles={consoles}
            query={libraryQuery}
            changeQuery={changeQuery}
            catalogState={catalogState}
            version={version}
            onFind={focusSearch}
          />
        )}
        <main className="main-library">
          <TopBar
            title={title}
            catalogState={catalogState}
            syncing={syncing}
            onSync={() => void refreshCatalog()}
            onFullscreen={() => void fullscreen.toggle()}
          />
          <ShellNotices runtime={runtime} preparation={preparation} consoles={consoles} />
          <div className="view-stage" key={screen === "library" ? `library-${view}` : screen}>
            {screen === "downloads" && (
              <DownloadsScreen
                snapshot={runtime.snapshot}
                refresh={runtime.refresh}
                consoles={consoles}
                openGameById={(id) => void openGameById(id)}
              />
            )}
            {screen === "settings" && (
              <SettingsScreen
                section={settingsSection}
                setSection={setSettingsSection}
                snapshot={runtime.snapshot}
                refresh={runtime.refresh}
                consoles={consoles}
                settingsProfile={settingsProfile}
                preparation={preparation}
                focusAccess={focusAccess}
                onConnected={() => void refreshCatalog()}
                theme={theme}
                setTheme={setTheme}
              />
            )}
            {screen === "library" && (
              <LibraryScreen
                query={libraryQuery}
                consoles={consoles}
                catalogState={catalogState}
                pageLoader={pageLoader}
                countLoader={countLoader}
                continueLoader={continueLoader}
                viewMode={preferences.view}
                findKey={findKey}
                shellError={shellError}
                favoriteBusy={favoriteBusy}
                changeQuery={changeQuery}
                changeSort={changeSort}
                changeViewMode={changeViewMode}
                showLibraryView={showLibraryView}
                turnPage={turnPage}
                retry={() => {
                  setShellError(null);
                  reloadQueries();
                  void refreshCatalog();
                }}
                openAccess={() => openScreen("settings", "access")}
                refreshCatalog={() => void refreshCatalog()}
                onOpen={openGameFrom}
                onFavorite={(game) => void toggleFavorite(game)}
              />
            )}
          </div>
        </main>
      </div>
      <SearchKeyboard
        open={keyboardOpen}
        text={libraryQuery.query ?? ""}
        onChange={(query) => changeQuery({ query })}
        onClose={() => setKeyboardOpen(false)}
      />
      <GameDetails
        game={openGame}
        console={openGame ? (consoles.find((entry) => entry.slug === openGame.consoleSlug) ?? null) : null}
        favoriteBusy={favoriteBusy !== null}
        shellError={shellError}
        snapshot={runtime.snapshot}
        refresh={runtime.refresh}
        trigger={detailsTrigger}
        onClose={() => setOpenGame(null)}
        onFavorite={(game) => void toggleFavorite(game)}
        showDownloads={() => openScreen("downloads")}
        prepareEmulator={prepareEmulator}
      />
    </div>
  );
}
