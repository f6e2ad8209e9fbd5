// The details dialog's actions panel: reads the game's state, offers what
// that state allows and runs one action at a time.
import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useRef, useState, type RefObject } from "react";
import { enqueueDownload, getGameState, launchGame, stopSession, uninstallGame } from "../client/commands";
import { normalizeError } from "../client/errors";
import type { DownloadSnapshot, GameState, LibraryGame } from "../client/types";
import { downloadStatusLabels } from "../format/labels";
import { Icon } from "../widgets/Icon";
import { ModalDialog } from "../widgets/ModalDialog";
import { useAlive } from "../widgets/useAlive";
import { actionTable, activeJobOf, changeKey, historyLine, runningSessionOf } from "./gameActions";

export interface GameActionsProps {
  game: LibraryGame;
  snapshot: DownloadSnapshot | null;
  // Settles once the download list read it asked for has finished.
  refresh: () => Promise<void>;
  showDownloads: () => void;
  prepareEmulator: (game: LibraryGame) => void;
}

// Built anew for each game (the dialog keys it by the game's id), so answers
// for another game never reach it.
export function GameActions({ game, snapshot, refresh, showDownloads, prepareEmulator }: GameActionsProps) {
  const [state, setState] = useState<GameState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [acting, setActing] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [recheck, setRecheck] = useState(0);
  // Mirrors of acting and loading that a second click in the same turn sees.
  const busy = useRef({ acting: false, loading: true });
  const alive = useAlive();
  const uninstallButton = useRef<HTMLButtonElement>(null);

  const job = activeJobOf(snapshot, game.id);
  const session = runningSessionOf(snapshot, game.id);
  const key = changeKey(snapshot, game.id);

  useEffect(() => {
    let current = true;
    busy.current.loading = true;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the effect starts the read from the host, and the loading mark belongs to that read
    setLoading(true);
    setError(null);
    getGameState(game.id).then(
      (answer) => {
        if (!current || !alive.current) return;
        setState(answer);
      },
      (failure: unknown) => {
        if (!current || !alive.current) return;
        setState(null);
        setError(normalizeError(failure).message);
      },
    ).finally(() => {
      if (!current || !alive.current) return;
      busy.current.loading = false;
      setLoading(false);
    });
    return () => {
      current = false;
    };
  }, [alive, game.id, key, recheck]);

  const act = async (work: () => Promise<unknown>): Promise<boolean> => {
    if (busy.current.acting || busy.current.loading) return false;
    busy.current.acting = true;
    setActing(true);
    setError(null);
    try {
      await work();
      await refresh();
      if (alive.current) setRecheck((count) => count + 1);
      return true;
    } catch (failure) {
      if (alive.current) setError(normalizeError(failure).message);
      return false;
    } finally {
      busy.current.acting = false;
      if (alive.current) setActing(false);
    }
  };

  const waiting = acting || loading;
  const table = state ? actionTable(state, job, session) : null;
  const latest = state?.history[0];

  return (
    <section className="game-actions" aria-label="Instalação e execução" aria-busy={waiting}>
      {error !== null && (
        <div className="error-notice" role="alert">
          <span>{error}</span>
          <button type="button" onClick={() => setRecheck((count) => count + 1)}>
            Verificar novamente
          </button>
        </div>
      )}
      {state === null && error === null && (
        <p className="setting-help" role="status">
          Consultando instalação e dependências…
        </p>
      )}
      {state !== null && table !== null && (
        <>
          {state.issue && (
            <p className="setting-help" data-testid="install-pending">
              {state.issue.message}
            </p>
          )}
          {table.install?.kind === "follow" && (
            <button type="button" className="secondary-button" onClick={showDownloads}>
              <Icon name="download" />
              {downloadStatusLabels[table.install.status]} · Ver download
            </button>
          )}
          {table.install?.kind === "install" && (
            <button
              type="button"
              className="primary-button"
              data-testid="install-game"
              aria-disabled={waiting ? "true" : undefined}
              onClick={() => void act(() => enqueueDownload(game.id))}
            >
              <Icon name="download" />
              {acting ? "Adicionando à fila…" : "Instalar jogo"}
            </button>
          )}
          {table.play && (
            <>
              <div className="action-row">
                {table.play.kind === "stop" && (
                  <button
                    type="button"
                    className="primary-button"
                    data-testid="stop-game"
                    aria-disabled={waiting ? "true" : undefined}
                    onClick={() => {
                      const id = session?.id;
                      if (id) void act(() => stopSession(id));
                    }}
                  >
                    <Icon name="stop" />
                    Encerrar jogo
                  </button>
                )}
                {table.play.kind === "play" && (
                  <button
                    type="button"
                    className="primary-button"
                    data-testid="play-game"
                    aria-disabled={waiting ? "true" : undefined}
                    onClick={() => void act(() => launchGame(game.id))}
                  >
                    <Icon name="play" />
                    {acting ? "Abrindo…" : "Jogar"}
                  </button>
                )}
                {table.play.kind === "prepare" && (
                  <button
                    type="button"
                    className="primary-button"
                    aria-disabled={waiting ? "true" : undefined}
                    onClick={() => {
                      if (!busy.current.acting && !busy.current.loading) prepareEmulator(game);
                    }}
                  >
                    <Icon name="settings" />
                    Preparar emulador
                  </button>
                )}
                <button
                  ref={uninstallButton}
                  type="button"
                  className="text-button"
                  disabled={waiting || table.uninstallBlocked}
                  onClick={() => setConfirmOpen(true)}
                >
                  Desinstalar
                </button>
              </div>
              {state.preparation && state.preparation.issues.length > 0 && (
                <ul className="preparation-issues">
                  {state.preparation.issues.map((issue, index) => (
                    <li key={`${issue.code}-${index}`}>{issue.message}</li>
                  ))}
                </ul>
              )}
            </>
          )}
          {latest && <p className="setting-help">{historyLine(latest)}</p>}
        </>
      )}
      <UninstallConfirmation
        open={confirmOpen}
        acting={acting}
        returnTo={uninstallButton}
        onClose={() => setConfirmOpen(false)}
        onConfirm={() =>
          void act(() => uninstallGame(game.id)).then((done) => {
            if (done && alive.current) setConfirmOpen(false);
          })
        }
      />
    </section>
  );
}

function UninstallConfirmation({
  open,
  acting,
  returnTo,
  onClose,
  onConfirm,
}: {
  open: boolean;
  acting: boolean;
  returnTo: RefObject<HTMLButtonElement | null>;
  onClose: () => void;
  onConfirm: () => void;
}) {
  const back = useRef<HTMLButtonElement>(null);
  return (
    <ModalDialog
      open={open}
      className="confirm-dialog"
      onClose={onClose}
      initialFocus={back}
      focusAfterClose={() => {
        // Back on "Desinstalar"; once the game is gone (or while the state is
        // read again) on the details' first usable control.
        const button = returnTo.current;
        if (button?.isConnected && !button.disabled) return button;
        return document.querySelector<HTMLElement>(".game-dialog button:not(:disabled)");
      }}
    >
      <Dialog.Title>Desinstalar este jogo?</Dialog.Title>
      <Dialog.Description>
        Os arquivos instalados serão removidos. Seus saves e seu histórico serão preservados.
      </Dialog.Description>
      <div className="action-row">
        <Dialog.Close asChild>
          <button ref={back} type="button" className="secondary-button" disabled={acting}>
            Voltar
          </button>
        </Dialog.Close>
        <button
          type="button"
          className="primary-button"
          data-testid="confirm-uninstall"
          disabled={acting}
          onClick={onConfirm}
        >
          Desinstalar jogo
        </button>
      </div>
    </ModalDialog>
  );
}
