// The game details: a modal dialog over the current screen with the game's
// facts, its actions panel and its favourite mark.
import * as Dialog from "@radix-ui/react-dialog";
import type { ErrorRecord } from "../client/errors";
import type { ConsoleSummary, DownloadSnapshot, LibraryGame } from "../client/types";
import { formatBytes } from "../format/format";
import { searchBox } from "../library/searchBox";
import { GameArt } from "../widgets/GameArt";
import { Icon } from "../widgets/Icon";
import { ModalDialog } from "../widgets/ModalDialog";
import { compatibilityLabels, sourceStatusLabels } from "./gameActions";
import { GameActions } from "./GameActions";

export interface GameDetailsProps {
  game: LibraryGame | null;
  console: ConsoleSummary | null;
  favoriteBusy: boolean;
  shellError: ErrorRecord | null;
  snapshot: DownloadSnapshot | null;
  refresh: () => Promise<void>;
  // The control that opened the dialog, which gets the focus back.
  trigger: HTMLElement | null;
  onClose: () => void;
  onFavorite: (game: LibraryGame) => void;
  showDownloads: () => void;
  prepareEmulator: (game: LibraryGame) => void;
}

// Where the focus goes once the dialog has closed: the control that opened
// it while it is still in the page, else the first game, else the search
// box, else the current rail button.
export function focusAfterDetails(trigger: HTMLElement | null): HTMLElement | null {
  if (trigger && trigger.isConnected) return trigger;
  return (
    document.querySelector<HTMLElement>(".game-open") ??
    searchBox() ??
    document.querySelector<HTMLElement>(".rail-button.active")
  );
}

export function GameDetails(props: GameDetailsProps) {
  const { game } = props;
  return (
    <ModalDialog
      open={game !== null}
      className="game-dialog"
      onClose={props.onClose}
      focusAfterClose={() => focusAfterDetails(props.trigger)}
    >
      {game && <DetailsContent {...props} game={game} />}
    </ModalDialog>
  );
}

function DetailsContent(props: GameDetailsProps & { game: LibraryGame }) {
  const { game, console: summary, favoriteBusy } = props;
  return (
    <>
      <div className="detail-art">
        <GameArt game={game} />
      </div>
      <div className="detail-content">
        <p className="eyebrow">
          {summary?.name ?? game.consoleSlug} <span>/</span> {summary?.family === "playstation" ? "SONY" : "NINTENDO"}
        </p>
        <Dialog.Title>{game.name}</Dialog.Title>
        <Dialog.Description className="detail-description">
          {game.active
            ? "Informações do título na sua biblioteca."
            : "Este título saiu do catálogo. Seus dados locais foram preservados."}
        </Dialog.Description>
        <dl className="detail-facts">
          <div>
            <dt>Tamanho informado</dt>
            <dd>{formatBytes(game.reportedSizeBytes)}</dd>
          </div>
          <div>
            <dt>Emulador previsto</dt>
            <dd>{summary?.emulator ?? "Não definido"}</dd>
          </div>
          <div>
            <dt>Disponibilidade da fonte</dt>
            <dd>{sourceStatusLabels[game.sourceStatus]}</dd>
          </div>
          <div>
            <dt>Execução</dt>
            <dd>{compatibilityLabels[game.compatibility]}</dd>
          </div>
        </dl>
        {props.shellError && (
          <div className="error-notice" role="alert">
            <span>{props.shellError.message}</span>
          </div>
        )}
        <GameActions
          key={game.id}
          game={game}
          snapshot={props.snapshot}
          refresh={props.refresh}
          showDownloads={props.showDownloads}
          prepareEmulator={props.prepareEmulator}
        />
        <button
          type="button"
          className="secondary-button"
          aria-pressed={game.favorite}
          aria-disabled={favoriteBusy ? "true" : undefined}
          onClick={() => {
            if (!favoriteBusy) props.onFavorite(game);
          }}
        >
          <Icon name="star" filled={game.favorite} />
          {game.favorite ? "Remover dos favoritos" : "Adicionar aos favoritos"}
        </button>
        <p className="detail-note">A presença no catálogo não confirma que o jogo foi testado.</p>
      </div>
      <Dialog.Close asChild>
        <button type="button" className="icon-button dialog-close" aria-label="Fechar detalhes">
          <Icon name="close" />
        </button>
      </Dialog.Close>
    </>
  );
}
