import { useRef, useState } from "react";
import type { LibraryGame } from "../client/types";
import { formatBytes, formatCount, formatQuantity, formatRelativeTime } from "../format/format";
import { keyLabel } from "../input/keys";
import { useDelayedFlag } from "../widgets/delayedFlag";
import { Icon, type IconName } from "../widgets/Icon";
import { IconButton } from "../widgets/IconButton";
import { Segmented } from "../widgets/Segmented";
import { Select } from "../widgets/Select";
import { GridSkeleton, ListSkeleton, StatusText } from "../widgets/Skeletons";
import { ContinuePlaying } from "./ContinuePlaying";
import { GameCard, GameRow } from "./GameCard";
import {
  activeFilters,
  allRemovals,
  consoleName,
  installationOptions,
  libraryTitle,
  pageCount,
  searchLimit,
  sizeOptions,
  sortOptions,
  viewModeOptions,
  type ActiveFilter,
  type LibraryView,
} from "./query";
import { searchBoxLabel } from "./searchBox";
import type { LibraryState } from "./useLibraryState";

export const accessErrorCodes: readonly string[] = [
  "ACCESS_REQUIRED",
  "ACCESS_DENIED",
  "INVALID_ACCESS_TOKEN",
  "CREDENTIAL_STORE_UNAVAILABLE",
];

const viewLines: Record<LibraryView, string> = {
  all: "Seus jogos, em um só lugar.",
  favorites: "Os jogos que você marcou com estrela.",
  installed: "Prontos para jogar neste computador.",
};

export function LibraryScreen({ library }: { library: LibraryState }) {
  const { query, consoles, pageLoader, view } = library;
  const filters = activeFilters(query, consoles);
  const title = libraryTitle(query, consoles);
  const nameOf = (slug: string) => consoleName(consoles, slug);
  const error = library.shellError ?? pageLoader.error ?? library.countLoader.error ?? library.continueLoader.error;
  const page = pageLoader.page;
  const total = page?.total ?? 0;
  const slow = useDelayedFlag(pageLoader.loading);
  const showSkeleton = pageLoader.loading && (page === null || slow);
  const continueGames = (library.continueLoader.page?.items ?? []).filter((game) => Boolean(game.lastPlayedAt));
  const showShelf = view === "all" && query.page === 1 && filters.length === 0 && continueGames.length > 0;

  return (
    <div className="library-content">
      <header className="library-heading">
        <div>
          <h1>{title}</h1>
          <p className="heading-description">{viewLines[view]}</p>
        </div>
        <CollectionCount {...library} />
      </header>

      {error && (
        <div className="error-notice" role="alert">
          <span>{error.message}</span>
          {accessErrorCodes.includes(error.code) ? (
            <button type="button" onClick={library.openAccess}>
              Conectar acesso
            </button>
          ) : (
            <button type="button" onClick={library.retry}>
              Tentar novamente
            </button>
          )}
        </div>
      )}

      <Toolbar {...library} />

      {showShelf && (
        <ContinuePlaying
          games={continueGames}
          consoleName={nameOf}
          onOpen={library.openGameFrom}
          onShowInstalled={() => library.showLibraryView("installed")}
        />
      )}

      <div className="results-heading">
        <div className="results-summary">
          <span className="results-count">
            {/* Before the first page, a count of 0 would read as an empty library. */}
            {page !== null && <span data-testid="result-count">{formatQuantity(total, "jogo", "jogos")}</span>}
          </span>
          {page !== null && page.totalBytes !== 0 && (
            <span className="results-size"> · {formatBytes(page.totalBytes)}</span>
          )}
        </div>
        {filters.length > 0 && <FilterChips filters={filters} changeQuery={library.changeQuery} />}
        <div className="results-controls">
          <div className="sort-field">
            <span>Ordenar</span>
            <Select label="Ordenar jogos" value={query.sort ?? "name-asc"} options={sortOptions} onChange={library.changeSort} />
          </div>
          <Segmented
            className="view-switch"
            label="Visualização"
            value={library.viewMode}
            options={viewModeOptions.map((option) => ({ ...option, label: "", description: option.label }))}
            onChange={library.changeViewMode}
          />
        </div>
      </div>

      {showSkeleton ? (
        library.viewMode === "list" ? (
          <ListSkeleton count={12} />
        ) : (
          <GridSkeleton count={library.viewMode === "compact" ? 24 : 18} compact={library.viewMode === "compact"} />
        )
      ) : (
        <Games {...library} games={page?.items ?? []} nameOf={nameOf} />
      )}
      {pageLoader.loading && <StatusText text="Carregando biblioteca" />}

      {!pageLoader.loading && total === 0 && <EmptyState {...library} filters={filters} />}

      {total > 0 && <Pagination {...library} total={total} />}
    </div>
  );
}

function CollectionCount(props: LibraryState) {
  if (props.view === "all") {
    if (!props.catalogState) return null;
    const withGames = props.consoles.filter((entry) => entry.total > 0).length;
    return (
      <p className="collection-count">
        <strong>{formatCount(props.catalogState.total)}</strong> títulos · {withGames} consoles
      </p>
    );
  }
  const counted = props.countLoader.page;
  if (!counted) return null;
  const one = counted.total === 1;
  const noun = props.view === "favorites" ? (one ? "favorito" : "favoritos") : one ? "instalado" : "instalados";
  const size = props.view === "installed" && counted.totalBytes !== 0 ? ` · ${formatBytes(counted.totalBytes)}` : "";
  return (
    <p className="collection-count">
      <strong>{formatCount(counted.total)}</strong> {noun}
      {size}
    </p>
  );
}

function Toolbar(props: LibraryState) {
  const { query, changeQuery } = props;
  const [open, setOpen] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const text = query.query ?? "";
  const setCount = (query.installation ? 1 : 0) + (query.size ? 1 : 0);
  const classes = ["toolbar-button", open && "open", setCount > 0 && "filtered"].filter(Boolean).join(" ");
  return (
    <div className="library-toolbar">
      <div className="toolbar">
        <div className="search-field">
          <Icon name="search" />
          <input
            ref={input}
            type="search"
            aria-label={searchBoxLabel}
            placeholder="Buscar na sua biblioteca"
            maxLength={searchLimit}
            value={text}
            onChange={(event) => changeQuery({ query: event.currentTarget.value })}
          />
          {text !== "" ? (
            <IconButton
              label="Limpar busca"
              icon="close"
              className="search-clear"
              onClick={() => {
                changeQuery({ query: "" });
                input.current?.focus();
              }}
            />
          ) : (
            <kbd aria-hidden="true">{keyLabel(props.findKey)}</kbd>
          )}
        </div>
        <button
          type="button"
          className={classes}
          aria-expanded={open}
          aria-controls="library-filters"
          onClick={() => setOpen((value) => !value)}
        >
          <Icon name="filter" />
          Filtros
          {setCount > 0 && (
            <span className="toolbar-badge" aria-label={`${setCount} ${setCount === 1 ? "ativo" : "ativos"}`}>
              {setCount}
            </span>
          )}
        </button>
      </div>
      {open && (
        <section className="settings-card library-filters" id="library-filters" aria-label="Filtros da biblioteca">
          {props.view === "all" && (
            <div className="settings-row">
              <div>
                <strong>Situação</strong>
                <p className="setting-help">Jogos já baixados neste computador ou os que ainda faltam.</p>
              </div>
              <Segmented
                label="Situação"
                value={query.installation ?? "any"}
                options={installationOptions}
                onChange={(value) => changeQuery({ installation: value === "any" ? null : value })}
              />
            </div>
          )}
          <div className="settings-row">
            <div>
              <strong>Tamanho</strong>
              <p className="setting-help">Pelo tamanho do download. Jogos de tamanho desconhecido ficam de fora.</p>
            </div>
            <Segmented
              label="Tamanho"
              value={query.size ?? "any"}
              options={sizeOptions}
              onChange={(value) => changeQuery({ size: value === "any" ? null : value })}
            />
          </div>
        </section>
      )}
    </div>
  );
}

function FilterChips({ filters, changeQuery }: { filters: ActiveFilter[]; changeQuery: LibraryState["changeQuery"] }) {
  return (
    <div className="filter-chips" role="group" aria-label="Filtros ativos">
      {filters.map((filter) => (
        <span key={filter.key} className="filter-chip">
          {filter.label}
          <IconButton label={`Remover filtro ${filter.label}`} icon="close" onClick={() => changeQuery(filter.remove)} />
        </span>
      ))}
      {filters.length > 1 && (
        <button type="button" className="text-button" onClick={() => changeQuery(allRemovals(filters))}>
          Limpar filtros
        </button>
      )}
    </div>
  );
}

function Games(
  props: LibraryState & { games: readonly LibraryGame[]; nameOf: (slug: string) => string },
) {
  const { viewMode, view, games } = props;
  const classes =
    viewMode === "list" ? "game-list" : viewMode === "compact" ? "game-grid compact" : "game-grid";
  return (
    <section
      aria-label="Jogos"
      aria-busy={props.pageLoader.loading}
      data-screen={view}
      className={props.pageLoader.loading ? `${classes} loading` : classes}
    >
      {games.map((game) => {
        const common = {
          game,
          consoleName: props.nameOf(game.consoleSlug),
          busy: props.favoriteBusy !== null,
          onOpen: props.openGameFrom,
          onFavorite: props.toggleFavorite,
        };
        if (viewMode === "list") return <GameRow key={game.id} {...common} />;
        const note =
          view === "installed"
            ? game.lastPlayedAt
              ? `Jogado ${formatRelativeTime(game.lastPlayedAt)}`
              : "Nunca jogado"
            : undefined;
        return <GameCard key={game.id} {...common} note={note} />;
      })}
    </section>
  );
}

interface EmptyCase {
  icon: IconName;
  heading: string;
  line: string;
  button: string;
  action: () => void;
}

export function emptyCase(
  props: Pick<LibraryState, "catalogState" | "changeQuery" | "showLibraryView" | "refreshCatalog">,
  view: LibraryView,
  filters: readonly ActiveFilter[],
): EmptyCase {
  const explore = () => props.showLibraryView("all");
  if (filters.length > 0) {
    return {
      icon: "filter",
      heading: "Nenhum jogo encontrado",
      line: "Nada combina com a busca e os filtros atuais. Tente outro nome ou remova um filtro.",
      button: "Limpar filtros",
      action: () => props.changeQuery(allRemovals(filters)),
    };
  }
  if (view === "installed") {
    return {
      icon: "installed",
      heading: "Nenhum jogo instalado",
      line: "Os jogos que você instalar aparecem aqui, prontos para preparar e jogar.",
      button: "Explorar biblioteca",
      action: explore,
    };
  }
  if (view === "favorites") {
    return {
      icon: "star",
      heading: "Seus favoritos começam aqui",
      line: "Marque a estrela de um jogo para encontrá-lo aqui.",
      button: "Explorar biblioteca",
      action: explore,
    };
  }
  if ((props.catalogState?.total ?? 0) === 0) {
    return {
      icon: "search",
      heading: "Sua biblioteca está pronta para começar",
      line: "Atualize o catálogo para carregar os títulos.",
      button: "Atualizar catálogo",
      action: props.refreshCatalog,
    };
  }
  return {
    icon: "search",
    heading: "Nenhum jogo encontrado",
    line: "Atualize o catálogo para carregar os títulos de novo.",
    button: "Atualizar catálogo",
    action: props.refreshCatalog,
  };
}

function EmptyState(props: LibraryState & { filters: readonly ActiveFilter[] }) {
  const chosen = emptyCase(props, props.view, props.filters);
  return (
    <div className="empty-state">
      <Icon name={chosen.icon} />
      <h2>{chosen.heading}</h2>
      <p>{chosen.line}</p>
      <button type="button" className="secondary-button" onClick={chosen.action}>
        {chosen.button}
      </button>
    </div>
  );
}

function Pagination(props: LibraryState & { total: number }) {
  const pages = pageCount(props.total);
  const current = props.query.page;
  const busy = props.pageLoader.loading;
  return (
    <footer className="pagination">
      <span>
        Página {current} de {pages}
      </span>
      <IconButton
        label="Página anterior"
        icon="left"
        disabled={busy || current <= 1}
        onClick={() => props.turnPage(current - 1)}
      />
      <IconButton
        label="Próxima página"
        icon="right"
        disabled={busy || current >= pages}
        onClick={() => props.turnPage(current + 1)}
      />
    </footer>
  );
}
