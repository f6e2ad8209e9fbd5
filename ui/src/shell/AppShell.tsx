// The one page of the desktop application: the frame (rail, sidebar, top bar,
// notices, view stage) and the state that outlives the screens.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { LibraryGame } from "../client/types";
import { dragRegionAttribute, insideDesktopApp } from "../host/bridge";
import { GameDetails } from "../details/GameDetails";
import { DownloadsScreen } from "../downloads/DownloadsScreen";
import { useInputRouter, type InputCallbacks } from "../input/inputRouter";
import { SearchKeyboard } from "../keyboard/SearchKeyboard";
import { LibraryScreen } from "../library/LibraryScreen";
import { focusSearchBox, searchBox } from "../library/searchBox";
import { useLibraryStart, useLibraryState } from "../library/useLibraryState";
import { libraryTitle } from "../library/query";
import { usePreparationController } from "../settings/preparationController";
import { SettingsScreen, type SettingsSection } from "../settings/SettingsScreen";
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
export function AppShell({
  desktop = insideDesktopApp,
  onInputCallbacks,
}: {
  desktop?: boolean;
  onInputCallbacks?: (callbacks: InputCallbacks) => void;
}) {
  const [screen, setScreen] = useState<Screen>("library");
  const [settingsSection, setSettingsSection] = useState<SettingsSection>("general");
  const [settingsProfile, setSettingsProfile] = useState("nes");
  const [focusAccess, setFocusAccess] = useState(false);
  const [theme, setTheme] = useThemePreference();
  const library = useLibraryState({
    showLibrary: () => setScreen("library"),
    openAccess: () => openScreen("settings", "access"),
  });
  const { consoles, openGame, closeGame, keyboardOpen, setKeyboardOpen, setShellError, refreshCatalog } = library;

  const runtime = useRuntimeSnapshot(desktop, library.reloadQueries);
  const preparation = usePreparationController();
  useLibraryStart(library);

  const openScreen = useCallback(
    (target: Screen, section?: SettingsSection) => {
      closeGame();
      setFocusAccess(section === "access");
      if (section) setSettingsSection(section);
      setScreen(target);
    },
    [closeGame],
  );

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
        else if (openGame) closeGame();
        else void fullscreen.exit();
      },
      onFullscreen: () => void fullscreen.toggle(),
      onExitFullscreen: () => void fullscreen.exit(),
    }),
    [focusSearch, keyboardOpen, setKeyboardOpen, openGame, closeGame, fullscreen],
  );
  useInputRouter(routerCallbacks);
  useEffect(() => {
    onInputCallbacks?.(routerCallbacks);
  }, [onInputCallbacks, routerCallbacks]);

  const title =
    screen === "downloads" ? "Downloads" : screen === "settings" ? "Configurações" : libraryTitle(library.query, consoles);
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
          view={library.view}
          snapshot={runtime.snapshot}
          showLibraryView={library.showLibraryView}
          openScreen={openScreen}
        />
        {screen === "library" && (
          <Sidebar
            consoles={consoles}
            consolesRead={library.consolesRead}
            query={library.query}
            changeQuery={library.changeQuery}
            catalogState={library.catalogState}
            version={library.version}
            onFind={focusSearch}
          />
        )}
        <main className="main-library">
          <TopBar
            title={title}
            catalogState={library.catalogState}
            syncing={library.syncing}
            onSync={refreshCatalog}
            onFullscreen={() => void fullscreen.toggle()}
          />
          <ShellNotices runtime={runtime} preparation={preparation} consoles={consoles} />
          <div className="view-stage" key={screen === "library" ? `library-${library.view}` : screen}>
            {screen === "downloads" && (
              <DownloadsScreen
                snapshot={runtime.snapshot}
                refresh={runtime.refresh}
                consoles={consoles}
                openGameById={library.openGameById}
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
                onConnected={refreshCatalog}
                theme={theme}
                setTheme={setTheme}
              />
            )}
            {screen === "library" && <LibraryScreen library={library} />}
          </div>
        </main>
      </div>
      <SearchKeyboard
        open={keyboardOpen}
        text={library.query.query ?? ""}
        onChange={(query) => library.changeQuery({ query })}
        onClose={() => setKeyboardOpen(false)}
      />
      <GameDetails
        game={openGame}
        console={openGame ? (consoles.find((entry) => entry.slug === openGame.consoleSlug) ?? null) : null}
        favoriteBusy={library.favoriteBusy !== null}
        shellError={library.shellError}
        snapshot={runtime.snapshot}
        refresh={runtime.refresh}
        trigger={library.detailsTrigger}
        onClose={closeGame}
        onFavorite={library.toggleFavorite}
        showDownloads={() => openScreen("downloads")}
        prepareEmulator={prepareEmulator}
      />
    </div>
  );
}
