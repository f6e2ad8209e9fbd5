import type { DownloadSnapshot, DownloadStatus } from "../client/types";
import { Icon, type IconName } from "../widgets/Icon";
import type { LibraryView } from "../library/query";

export type Screen = "library" | "downloads" | "settings";

const inProgress: readonly DownloadStatus[] = ["queued", "downloading", "verifying", "installing"];

export function jobsInProgress(snapshot: DownloadSnapshot | null): number {
  return snapshot ? snapshot.jobs.filter((job) => inProgress.includes(job.status)).length : 0;
}

export function downloadsButtonName(count: number): string {
  return count > 0 ? `Abrir downloads, ${count} em andamento` : "Abrir downloads";
}

interface RailProps {
  screen: Screen;
  view: LibraryView;
  snapshot: DownloadSnapshot | null;
  showLibraryView: (view: LibraryView) => void;
  openScreen: (screen: Screen) => void;
}

interface RailEntry {
  name: string;
  tooltip: string;
  testId?: string;
  icon: IconName;
  active: boolean;
  action: () => void;
  badge?: number;
}

export function Rail({ screen, view, snapshot, showLibraryView, openScreen }: RailProps) {
  const count = jobsInProgress(snapshot);
  const onLibrary = screen === "library";
  const entries: RailEntry[] = [
    { name: "Abrir biblioteca", tooltip: "Biblioteca", icon: "home", active: onLibrary && view === "all", action: () => showLibraryView("all") },
    {
      name: "Abrir favoritos",
      tooltip: "Favoritos",
      testId: "nav-favorites",
      icon: "star",
      active: onLibrary && view === "favorites",
      action: () => showLibraryView("favorites"),
    },
    {
      name: "Abrir instalados",
      tooltip: "Instalados",
      testId: "nav-installed",
      icon: "installed",
      active: onLibrary && view === "installed",
      action: () => showLibraryView("installed"),
    },
    {
      name: downloadsButtonName(count),
      tooltip: "Downloads",
      testId: "nav-downloads",
      icon: "download",
      active: screen === "downloads",
      action: () => openScreen("downloads"),
      badge: count,
    },
    {
      name: "Abrir configurações",
      tooltip: "Configurações",
      testId: "nav-settings",
      icon: "settings",
      active: screen === "settings",
      action: () => openScreen("settings"),
    },
  ];
  return (
    <nav className="app-rail" aria-label="Navegação principal">
      {entries.map((entry) => (
        <button
          key={entry.tooltip}
          type="button"
          className={entry.active ? "rail-button active" : "rail-button"}
          aria-label={entry.name}
          data-tooltip={entry.tooltip}
          data-testid={entry.testId}
          onClick={entry.action}
        >
          <Icon name={entry.icon} />
          {entry.badge !== undefined && entry.badge > 0 && (
            <span className="rail-badge" aria-hidden="true">
              {entry.badge}
            </span>
          )}
        </button>
      ))}
      <div className="rail-identity" title="Biblioteca privada">
        <Icon name="controller" />
      </div>
    </nav>
  );
}
