import type { LibraryGame } from "../client/types";
import { formatRelativeTime } from "../format/format";
import { GameArt } from "../widgets/GameArt";
import { Icon } from "../widgets/Icon";
import type { OpenGame } from "./GameCard";

interface ContinuePlayingProps {
  games: readonly LibraryGame[];
  consoleName: (slug: string) => string;
  onOpen: OpenGame;
  onShowInstalled: () => void;
}

export function ContinuePlaying({ games, consoleName, onOpen, onShowInstalled }: ContinuePlayingProps) {
  return (
    <section className="continue-playing" aria-labelledby="continue-heading">
      <div className="shelf-heading">
        <h2 id="continue-heading">Continuar jogando</h2>
        <button type="button" className="text-button" onClick={onShowInstalled}>
          Ver instalados
          <Icon name="right" />
        </button>
      </div>
      <div className="continue-list">
        {games.slice(0, 4).map((game) => {
          const played = `Jogado ${formatRelativeTime(game.lastPlayedAt ?? "")}`;
          const system = consoleName(game.consoleSlug);
          return (
            <button
              key={game.id}
              type="button"
              className="continue-tile"
              data-testid={`continue-${game.id}`}
              aria-label={`${game.name}, ${played.toLowerCase()}`}
              onClick={(event) => onOpen(game, event.currentTarget)}
            >
              <GameArt game={game} />
              <span className="continue-text" title={`${game.name} · ${system}`}>
                <span className="continue-name">{game.name}</span>
                <span className="continue-meta">{played}</span>
              </span>
              <span className="continue-play" aria-hidden="true">
                <Icon name="play" />
              </span>
            </button>
          );
        })}
      </div>
    </section>
  );
}
