import type { CatalogQuery, CatalogState, ConsoleSummary } from "../client/types";
import { formatCount } from "../format/format";
import { ConsoleList } from "../library/ConsoleList";
import { IconButton } from "../widgets/IconButton";

interface SidebarProps {
  consoles: readonly ConsoleSummary[];
  consolesRead: boolean;
  query: CatalogQuery;
  changeQuery: (changes: Partial<CatalogQuery>) => void;
  catalogState: CatalogState | null;
  version: string | null;
  onFind: () => void;
}

export function Sidebar({ consoles, consolesRead, query, changeQuery, catalogState, version, onFind }: SidebarProps) {
  return (
    <aside className="sidebar">
      <div className="brand">
        <span>Launcher</span>
        <IconButton label="Ir para busca" icon="search" title="Buscar jogos" onClick={onFind} />
      </div>
      <ConsoleList consoles={consoles} consolesRead={consolesRead} query={query} changeQuery={changeQuery} />
      <div className="sidebar-footer">
        <span className="status-dot" />
        <div>
          <div>Biblioteca local</div>
          <small>
            {catalogState ? `${formatCount(catalogState.total)} títulos no catálogo` : "Carregando biblioteca"}
          </small>
          {version && <div className="version">{version}</div>}
        </div>
      </div>
    </aside>
  );
}
