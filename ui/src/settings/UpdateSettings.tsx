// Settings > Atualizações: checks the update channel, downloads, verifies and
// installs an update. The update manager sends no events, so this section
// reads the state every half second while an operation runs. Every answer
// carries the generation it was asked under; a newer action, a forced cancel
// or the section closing makes older answers stale.
import { useCallback, useEffect, useRef, useState } from "react";
import { cancelUpdate, checkUpdate, closeApp, downloadUpdate, getUpdateState, installUpdate } from "../client/commands";
import { normalizeError } from "../client/errors";
import type { UpdatePhase, UpdateRelease, UpdateState } from "../client/types";
import { formatBytes } from "../format/format";
import { Icon } from "../widgets/Icon";

export const updatePollInterval = 500;

export const pollingPhases: ReadonlySet<UpdatePhase> = new Set(["checking", "downloading", "verifying", "installing"]);
export const finalPhases: ReadonlySet<UpdatePhase> = new Set(["installing", "restartRequired"]);
export const cancellablePhases: ReadonlySet<UpdatePhase> = new Set(["checking", "downloading", "verifying"]);

export const phaseTexts: Readonly<Record<UpdatePhase, string | null>> = {
  idle: null,
  checking: "Verificando atualizações…",
  available: null,
  downloading: "Baixando atualização…",
  verifying: "Verificando assinatura…",
  ready: "Atualização verificada e pronta para instalar.",
  installing: "Encerrando operações e instalando…",
  restartRequired: "É necessário reabrir o Launcher.",
  failed: null,
};

export const upToDateText = "Você está na versão mais recente.";
export const unconfiguredText = "Canal de atualização ainda não configurado.";

export type UpdateAction = "check" | "download" | "cancel" | "install" | "close";

export interface UpdateButton {
  action: UpdateAction;
  label: string;
  primary: boolean;
  icon: "refresh" | "download" | null;
  disabled: boolean;
}

interface ButtonContext {
  state: UpdateState;
  loading: boolean;
  busy: boolean;
}

// The action row for one shown state, in the order the buttons appear.
export function updateButtons({ state, loading, busy }: ButtonContext): UpdateButton[] {
  const { phase } = state;
  const buttons: UpdateButton[] = [];
  const final = finalPhases.has(phase);
  const polling = pollingPhases.has(phase);
  if (!final) {
    buttons.push({
      action: "check",
      label: "Verificar atualização",
      primary: false,
      icon: "refresh",
      disabled: !state.configured || loading || busy || polling,
    });
    if (state.release && (phase === "available" || phase === "failed")) {
      buttons.push({
        action: "download",
        label: phase === "failed" ? "Baixar novamente" : "Baixar atualização",
        primary: true,
        icon: "download",
        disabled: busy,
      });
    }
  }
  if (cancellablePhases.has(phase)) {
    buttons.push({ action: "cancel", label: "Cancelar", primary: false, icon: null, disabled: false });
  }
  if (phase === "ready") {
    buttons.push({ action: "install", label: "Instalar e reiniciar", primary: true, icon: null, disabled: busy });
  }
  if (phase === "restartRequired") {
    buttons.push({ action: "close", label: "Fechar Launcher", primary: true, icon: null, disabled: busy });
  }
  return buttons;
}

interface ActionSpec {
  command: () => Promise<UpdateState | null>;
  optimistic: UpdatePhase | null;
  forced: boolean;
}

const actions: Record<UpdateAction, ActionSpec> = {
  check: { command: checkUpdate, optimistic: "checking", forced: false },
  download: { command: downloadUpdate, optimistic: "downloading", forced: false },
  cancel: { command: cancelUpdate, optimistic: null, forced: true },
  install: { command: installUpdate as () => Promise<UpdateState | null>, optimistic: "installing", forced: false },
  close: { command: closeApp, optimistic: null, forced: false },
};

const isState = (value: unknown): value is UpdateState =>
  typeof value === "object" && value !== null && "phase" in value;

// A release published without notes carries null; answers are not validated,
// so anything but a non-empty text shows no notes line.
const hasNotes = (release: UpdateRelease): release is UpdateRelease & { notes: string } =>
  typeof release.notes === "string" && release.notes !== "";

export function UpdateSettings() {
  const [shown, setShown] = useState<UpdateState | null>(null);
  const [errorText, setErrorText] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [loading, setLoading] = useState(true);
  const [reload, setReload] = useState(0);
  const generation = useRef(0);
  const inFlight = useRef(false);
  const open = useRef(true);
  const pollPending = useRef(false);

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
      generation.current += 1;
    };
  }, []);

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the effect starts the read from the host, and the loading mark belongs to that read
    setLoading(true);
    setErrorText(null);
    getUpdateState()
      .then(
        (state) => {
          if (open.current) setShown(state);
        },
        (failure: unknown) => {
          if (open.current) setErrorText(normalizeError(failure).message);
        },
      )
      .finally(() => {
        if (open.current) setLoading(false);
      });
  }, [reload]);

  const phase = shown?.phase ?? null;
  useEffect(() => {
    if (phase === null || !pollingPhases.has(phase)) return;
    const timer = window.setInterval(() => {
      if (pollPending.current) return;
      pollPending.current = true;
      const asked = generation.current;
      const current = () => open.current && asked === generation.current;
      getUpdateState()
        .then(
          (state) => {
            if (current()) setShown(state);
          },
          (failure: unknown) => {
            if (current()) setErrorText(normalizeError(failure).message);
          },
        )
        .finally(() => {
          pollPending.current = false;
        });
    }, updatePollInterval);
    return () => window.clearInterval(timer);
  }, [phase]);

  const run = useCallback(async (action: UpdateAction) => {
    const chosen = actions[action];
    if (inFlight.current && !chosen.forced) return;
    generation.current += 1;
    const asked = generation.current;
    const current = () => open.current && asked === generation.current;
    inFlight.current = true;
    setBusy(true);
    setErrorText(null);
    setInfo(null);
    const optimistic = chosen.optimistic;
    if (optimistic) setShown((state) => (state ? { ...state, phase: optimistic, error: null } : state));
    try {
      const result = await chosen.command();
      if (current() && isState(result)) {
        setShown(result);
        if (action === "check" && result.phase === "idle") setInfo(upToDateText);
      }
    } catch (failure) {
      if (current()) {
        const first = normalizeError(failure).message;
        setErrorText(first);
        try {
          const state = await getUpdateState();
          if (current()) setShown(state);
        } catch (again) {
          if (current()) setErrorText(`${first} ${normalizeError(again).message}`);
        }
      }
    }
    if (current()) {
      inFlight.current = false;
      setBusy(false);
    }
  }, []);

  const shownError = errorText ?? shown?.error?.message ?? null;
  const phaseText = shown ? phaseTexts[shown.phase] : null;

  return (
    <section className="update-settings" aria-labelledby="update-heading">
      <h3 className="settings-group-heading" id="update-heading">
        Atualizações
      </h3>
      <p className="setting-help">Mantenha seu Launcher atualizado.</p>
      {loading && (
        <p className="setting-help" role="status">
          Carregando atualizações…
        </p>
      )}
      {!loading && !shown && (
        <button type="button" className="secondary-button" onClick={() => setReload((count) => count + 1)}>
          Carregar estado
        </button>
      )}
      {shown && (
        <div className="settings-card">
          <div className="settings-row update-summary">
            <div>
              <strong>Launcher</strong>
              <p className="update-version">Versão {shown.currentVersion}</p>
            </div>
            <div className="action-row">
              {updateButtons({ state: shown, loading, busy }).map((button) => (
                <button
                  key={button.action}
                  type="button"
                  className={button.primary ? "primary-button" : "secondary-button"}
                  disabled={button.disabled}
                  onClick={() => void run(button.action)}
                >
                  {button.icon && <Icon name={button.icon} />}
                  {button.label}
                </button>
              ))}
            </div>
          </div>
          {(!shown.configured || shown.release || phaseText || info) && (
            <div className="settings-row update-details">
              {!shown.configured && <p className="setting-help">{unconfiguredText}</p>}
              {phaseText && (
                <p className="update-status" role="status">
                  {phaseText}
                </p>
              )}
              {info && (
                <p className="update-status" role="status">
                  {info}
                </p>
              )}
              {shown.phase === "downloading" && <DownloadProgress state={shown} />}
              {shown.release && (
                <div className="update-release">
                  <h4>Novidades do Launcher {shown.release.version}</h4>
                  {hasNotes(shown.release) && <p className="update-notes">{shown.release.notes}</p>}
                </div>
              )}
              {shown.phase === "ready" && (
                <p className="update-explanation">
                  Ao instalar, o Launcher encerra os jogos e guarda o progresso dos downloads antes de reiniciar. Seus
                  jogos, favoritos e saves permanecem neste computador.
                </p>
              )}
            </div>
          )}
        </div>
      )}
      {shownError && (
        <div className="error-notice" role="alert">
          <span>{shownError}</span>
        </div>
      )}
    </section>
  );
}

function DownloadProgress({ state }: { state: UpdateState }) {
  const { downloadedBytes, totalBytes } = state;
  const known = totalBytes !== null && totalBytes !== 0;
  return (
    <div>
      {known ? (
        <progress className="update-progress" aria-label="Download da atualização" max={totalBytes} value={downloadedBytes} />
      ) : (
        <progress className="update-progress" aria-label="Download da atualização" />
      )}
      <span className="download-metrics">
        {formatBytes(downloadedBytes)}
        {totalBytes !== null && ` de ${formatBytes(totalBytes)}`}
      </span>
    </div>
  );
}
