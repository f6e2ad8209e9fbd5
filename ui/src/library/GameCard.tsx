import type { CSSProperties, ReactNode } from "react";
import type { LibraryGame } from "../client/types";
import { formatBytes, formatRelativeTime } from "../format/format";
import { GameArt } from "../widgets/GameArt";
import { Icon } from "../widgets/Icon";

export type OpenGame = (game: LibraryGame, control: HTMLElement) => void;
export type ToggleFavorite = (game: LibraryGame) => void;

interface GameViewProps {
  game: LibraryGame;
  consoleName: string;
  busy: boolean;
  onOpen: OpenGame;
  onFavorite: ToggleFavorite;
}

export function FavoriteButton({ game, busy, onFavorite }: Pick<GameViewProps, "game" | "busy" | "onFavorite">) {
  const name = game.favorite ? `Remover ${game.name} dos favoritos` : `Adicionar ${game.name} aos favoritos`;
  return (
    <button
      type="button"
      className="favorite-button"
      data-testid={`favorite-${game.id}`}
      aria-pressed={game.favorite}
      aria-label={name}
      aria-disabled={busy ? "true" : undefined}
      onClick={() => {
        if (!busy) onFavorite(game);
      }}
    >
      <Icon name="star" filled={game.favorite} />
    </button>
  );
}

function OpenButton({ game, onOpen, children }: Pick<GameViewProps, "game" | "onOpen"> & { children: ReactNode }) {
  return (
    <button
      type="button"
      className="game-open"
      data-testid={`game-${game.id}`}
      aria-label={`Abrir ${game.name}`}
      onClick={(event) => onOpen(game, event.currentTarget)}
    >
      {children}
    </button>
  );
}

// The room, in letters, the console name asks for beside the card's meta
// text (.card-meta in library.css).
function consoleRoom(name: string): CSSProperties {
  return { "--console-room": Array.from(name).length + 1 } as CSSProperties;
}

export function GameCard({ note, ...props }: GameViewProps & { note?: string | undefined }) {
  const { game, consoleName } = props;
  let meta: string;
  if (!game.active) meta = "Indisponível no catálogo";
  else meta = note ?? formatBytes(game.reportedSizeBytes);
  return (
    <article className={game.active ? "game-card" : "game-card inactive"}>
      <OpenButton game={game} onOpen={props.onOpen}>
        <GameArt game={game} />
        {game.installed && (
          <span className="card-badge">
            <Icon name="check" />
            Instalado
          </span>
        )}
        <span className="card-title">{game.name}</span>
        <span className="card-meta">
          <span style={consoleRoom(consoleName)}>{consoleName}</span>
          <span>{meta}</span>
        </span>
      </OpenButton>
      <FavoriteButton game={game} busy={props.busy} onFavorite={props.onFavorite} />
    </article>
  );
}

export function lastPlayedText(game: LibraryGame): string {
  if (game.lastPlayedAt) return `Jogado ${formatRelativeTime(game.lastPlayedAt)}`;
  return game.installed ? "Nunca jogado" : "";
}

export function GameRow(props: GameViewProps) {
  const { game, consoleName } = props;
  const unknownSize = game.reportedSizeBytes === null;
  let size: string;
  if (!game.active) size = "Indisponível";
  else size = unknownSize ? "—" : formatBytes(game.reportedSizeBytes);
  return (
    <article className={game.active ? "game-row" : "game-row inactive"}>
      <OpenButton game={game} onOpen={props.onOpen}>
        <GameArt game={game} />
        <span className="row-title">
          <span className="card-title">{game.name}</span>
          <span className="row-console">{consoleName}</span>
        </span>
        <span className="row-size" title={game.active && unknownSize ? "Tamanho não informado" : undefined}>
          {size}
        </span>
        <span className={game.installed ? "row-status installed" : "row-status"}>
          {game.installed ? (
            <>
              <Icon name="check" />
              Instalado
            </>
          ) : (
            "Não instalado"
          )}
        </span>
        <span className="row-played">{lastPlayedText(game)}</span>
      </OpenButton>
      <FavoriteButton game={game} busy={props.busy} onFavorite={props.onFavorite} />
    </article>
  );
}
