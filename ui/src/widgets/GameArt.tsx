import { useState, type CSSProperties } from "react";
import { artHue } from "../format/labels";
import { Icon } from "./Icon";

export interface GameArtGame {
  name: string;
  consoleSlug: string;
  coverUrl: string | null;
}

// The plain words of a game's name: every part in round or square brackets
// (region, revision, dump tags) goes, together with its brackets.
export function artTitle(name: string): string {
  return name
    .replace(/\([^()]*\)|\[[^[\]]*\]/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}

export function GameArt({ game }: { game: GameArtGame }) {
  // Only the last failed address is kept: a game whose cover address changes
  // tries the new one, and the same address is not asked for again.
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const [settledUrl, setSettledUrl] = useState<string | null>(null);
  const cover = game.coverUrl;

  if (cover && cover !== failedUrl) {
    const settled = settledUrl === cover;
    return (
      <div className={settled ? "game-art has-cover settled" : "game-art has-cover"}>
        <img
          key={cover}
          src={cover}
          alt=""
          loading="lazy"
          onLoad={() => setSettledUrl(cover)}
          onError={() => setFailedUrl(cover)}
        />
      </div>
    );
  }

  const style = { "--art-hue": artHue(game.consoleSlug) } as CSSProperties;
  return (
    <div className="game-art generated-art" data-testid="generated-art" style={style}>
      <Icon name="controller" />
      <span className="art-title">{artTitle(game.name)}</span>
      <span className="art-system">{game.consoleSlug.toUpperCase()}</span>
    </div>
  );
}
