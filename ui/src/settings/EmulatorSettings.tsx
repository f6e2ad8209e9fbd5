// Settings > Emuladores: makes each console ready to play. The package
// preparation itself runs in the shell's controller, so it goes on while the
// user browses elsewhere; this section starts it, shows what is missing and
// reads the profiles again whenever a preparation ends or a session changes.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import {
  configureEmulator,
  importSystemFile,
  listEmulatorProfiles,
  registerEmulator,
  stopSession,
} from "../client/commands";
import { normalizeError } from "../client/errors";
import type { ConsoleSummary, DownloadSnapshot, EmulatorPackageSource, ProfileState, Session } from "../client/types";
import { formatBytes } from "../format/format";
import { emulatorKindLabels } from "../format/labels";
import { pickFile } from "../host/bridge";
import { EmulatorSkeleton, StatusText } from "../widgets/Skeletons";
import { Icon } from "../widgets/Icon";
import { useAction } from "../widgets/useAction";
import { useAlive } from "../widgets/useAlive";
import type { PreparationController } from "./preparationController";

export type MessageBlock = "list" | "heading" | "install" | "files" | "setup";

interface Message {
  block: MessageBlock;
  text: string;
  error: boolean;
}

export const selectionCanceled = "Seleção cancelada.";
const notShipped = "O Launcher não fornece BIOS, chaves nem firmware.";
const fileBlockProfiles = new Set(["ps2", "switch", "wiiu"]);

export const isStandalone = (state: ProfileState) =>
  state.profile.kind !== "retroArch" && state.profile.kind !== "ppsspp";

// Both Dolphin consoles run in the same emulator, so a session of either
// holds the other as well.
export function concernedSession(state: ProfileState, sessions: readonly Session[]): Session | null {
  const ids = state.profile.kind === "dolphin" ? ["gamecube", "wii", state.profile.id] : [state.profile.id];
  return sessions.find((session) => session.status === "running" && ids.includes(session.profileId ?? "")) ?? null;
}

// A chosen application bundle stands for the program inside it.
export function executableFromChoice(path: string, state: ProfileState): string {
  if (!path.endsWith(".app")) return path;
  return `${path}/Contents/MacOS/${state.profile.kind === "ppsspp" ? "PPSSPPSDL" : "RetroArch"}`;
}

export function importButtonLabel(profileId: string): string {
  if (profileId === "ps2") return "Importar BIOS";
  if (profileId === "switch" || profileId === "wiiu") return "Importar chaves";
  return "Importar arquivo de sistema";
}

export function systemFilesHelp(state: ProfileState): string {
  const names = state.profile.systemFiles.map((file) => file.name);
  const lead = names.length > 0 ? `Arquivos necessários: ${names.join(", ")}.` : "Use os arquivos do seu próprio console.";
  return `${lead} ${notShipped}`;
}

export function packageSources(state: ProfileState, chosen: Readonly<Record<string, string>>): EmulatorPackageSource[] | null {
  if (state.packages.length === 0 || state.packages.some((entry) => !chosen[entry.id])) return null;
  return state.packages.map((entry) => ({ packageId: entry.id, source: chosen[entry.id]! }));
}

async function chooseFile(title: string): Promise<string | null> {
  const picked = await pickFile({ title, multiple: false });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked;
}

export interface EmulatorSettingsProps {
  // The profile the shell asks for: "nes" at first, the game's console when
  // the details send the user here.
  profileId: string;
  consoles: readonly ConsoleSummary[];
  snapshot: DownloadSnapshot | null;
  refresh: () => void;
  preparation: PreparationController;
}

export function EmulatorSettings({ profileId: asked, consoles, snapshot, refresh, preparation }: EmulatorSettingsProps) {
  const [profiles, setProfiles] = useState<ProfileState[] | null>(null);
  const [selectedId, setSelectedId] = useState(asked);
  const [chosen, setChosen] = useState<Record<string, string>>({});
  const [executable, setExecutable] = useState("");
  const [core, setCore] = useState("");
  const { busy: localAction, run: runAction } = useAction<MessageBlock>();
  const localBusy = localAction !== null;
  const [message, setMessage] = useState<Message | null>(null);
  const aliveRef = useAlive();
  const reads = useRef(0);
  const listRef = useRef<HTMLDivElement>(null);
  const scrollWanted = useRef(true);

  // Resolves once a newer list is shown; rejects when the read fails.
  const readList = useCallback(async () => {
    const read = ++reads.current;
    const list = await listEmulatorProfiles();
    if (aliveRef.current && read === reads.current) setProfiles(list);
  }, [aliveRef]);

  const sessions = snapshot?.sessions ?? [];
  const sessionKey = sessions.map((session) => `${session.id}:${session.status}`).join("|");
  // Bumped by "Tentar novamente" after a first read failed.
  const [retries, setRetries] = useState(0);
  useEffect(() => {
    readList().catch((failure: unknown) => {
      if (aliveRef.current) setMessage({ block: "list", text: normalizeError(failure).message, error: true });
    });
  }, [aliveRef, readList, preparation.revision, sessionKey, retries]);

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- a profile asked from outside (a game's "prepare") replaces the user's pick once, when it is asked
    setSelectedId(asked);
    setMessage(null);
    scrollWanted.current = true;
  }, [asked]);

  const selected = profiles?.find((entry) => entry.profile.id === selectedId) ?? null;
  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the form starts from the selected profile's saved values and is then the user's to edit
    setExecutable(selected?.registration?.binary ?? "");
    setCore(selected?.registration?.core ?? "");
  }, [selected]);

  const hasList = profiles !== null;
  useLayoutEffect(() => {
    if (!hasList || !scrollWanted.current) return;
    scrollWanted.current = false;
    const list = listRef.current;
    const entry = list?.querySelector<HTMLElement>("[aria-pressed='true']");
    if (!list || !entry) return;
    list.scrollTop += entry.getBoundingClientRect().top - list.getBoundingClientRect().top - 6;
    entry.scrollIntoView?.({ block: "nearest" });
  }, [hasList, asked]);

  const busy = localBusy || preparation.busy;
  const concerned = selected ? concernedSession(selected, sessions) : null;
  const blocked = busy || concerned !== null;

  const runLocal = useCallback(
    async (block: MessageBlock, work: () => Promise<string>, returnFocus: HTMLElement | null = null) => {
      if (preparation.busy) return;
      await runAction(block, work, {
        start: () => setMessage(null),
        succeeded: (text, alive) => {
          if (alive) setMessage({ block, text, error: false });
        },
        failed: (failure, alive) => {
          if (alive) setMessage({ block, text: normalizeError(failure).message, error: true });
        },
        settled: (alive) => {
          if (alive && returnFocus?.isConnected) returnFocus.focus();
        },
      });
    },
    [runAction, preparation.busy],
  );

  const actions = useProfileActions(selected, {
    runLocal,
    readList,
    refresh,
    executable,
    core,
    setExecutable,
    setCore,
    setChosen,
  });

  const select = (id: string) => {
    setSelectedId(id);
    setMessage(null);
  };

  const consoleName = (state: ProfileState) =>
    consoles.find((entry) => entry.slug === state.profile.consoleSlug)?.name ?? state.profile.consoleSlug;

  const messageOf = (block: MessageBlock, retry?: () => void): ReactNode => {
    if (!message || message.block !== block) return null;
    return message.error ? (
      <div className="error-notice" role="alert">
        <span>{message.text}</span>
        {retry && (
          <button type="button" onClick={retry}>
            Tentar novamente
          </button>
        )}
      </div>
    ) : (
      <div className="settings-result" role="status" data-testid="settings-result">
        <span>{message.text}</span>
      </div>
    );
  };

  const readyCount = profiles?.filter((entry) => entry.status.ready).length ?? 0;
  // With no list yet, a failed read leaves nothing loading: the notice offers
  // the read again instead of a skeleton that never resolves.
  const listFailed = !profiles && message?.block === "list" && message.error;
  const retryList = () => {
    setMessage(null);
    setRetries((count) => count + 1);
  };

  return (
    <section className="emulator-settings" aria-labelledby="emulators-heading">
      <h3 className="settings-group-heading" id="emulators-heading">
        Emuladores
      </h3>
      <p className="setting-help">Prepare cada console uma vez para jogar os jogos instalados dele.</p>
      {profiles && (
        <p className="settings-count">
          {readyCount} de {profiles.length} preparados
        </p>
      )}
      {messageOf("list", listFailed ? retryList : undefined)}
      {listFailed ? null : !profiles ? (
        <>
          <StatusText text="Carregando emuladores…" />
          <EmulatorSkeleton />
        </>
      ) : (
        <div className="emulator-layout">
          <div className="profile-list" role="group" aria-label="Consoles" data-nav-right=".profile-form" ref={listRef}>
            {profiles.map((entry) => {
              const working = preparation.busy && preparation.profileId === entry.profile.id;
              return (
                <button
                  key={entry.profile.id}
                  type="button"
                  data-testid={`profile-${entry.profile.id}`}
                  aria-pressed={entry.profile.id === selectedId}
                  disabled={localBusy}
                  onClick={() => select(entry.profile.id)}
                >
                  <span className="profile-name">{consoleName(entry)}</span>
                  <span className="profile-emulator">{emulatorKindLabels[entry.profile.kind]}</span>
                  <span className={working ? "status-dot working" : entry.status.ready ? "status-dot ready" : "status-dot"} />
                  <span className="visually-hidden">
                    {working ? "Preparando" : entry.status.ready ? "Preparado" : "Pendente"}
                  </span>
                </button>
              );
            })}
          </div>
          <div
            className="profile-form"
            data-testid="profile-detail"
            data-nav-left=".profile-list [aria-pressed='true']"
          >
            {!selected ? (
              <p className="setting-help">Escolha um console na lista.</p>
            ) : (
              <ProfileDetail
                key={selected.profile.id}
                state={selected}
                consoleName={consoleName(selected)}
                concerned={concerned}
                busy={busy}
                blocked={blocked}
                preparation={preparation}
                chosen={chosen}
                executable={executable}
                core={core}
                setExecutable={setExecutable}
                setCore={setCore}
                messageOf={messageOf}
                actions={actions!}
              />
            )}
          </div>
        </div>
      )}
    </section>
  );
}

interface DetailActions {
  recheck: () => void;
  chooseExecutable: (button: HTMLElement) => void;
  chooseCore: (button: HTMLElement) => void;
  choosePackage: (packageId: string, button: HTMLElement) => void;
  register: () => void;
  importFile: (button: HTMLElement) => void;
  configure: () => void;
  stop: (sessionId: string) => void;
}

// What the detail's buttons do for the selected profile; each runs as one
// local action with its message under the block it belongs to.
interface ActionContext {
  runLocal: (block: MessageBlock, work: () => Promise<string>, returnFocus?: HTMLElement | null) => Promise<void>;
  readList: () => Promise<void>;
  refresh: () => void;
  executable: string;
  core: string;
  setExecutable: (value: string) => void;
  setCore: (value: string) => void;
  setChosen: (update: (current: Record<string, string>) => Record<string, string>) => void;
}

function useProfileActions(selected: ProfileState | null, context: ActionContext): DetailActions | null {
  const { runLocal, readList, refresh, executable, core, setExecutable, setCore, setChosen } = context;
  if (!selected) return null;
  // Asks the host's picker for a file; a cancelled pick changes nothing.
  const choose = (button: HTMLElement, title: string, apply: (path: string) => void, done: string) =>
    void runLocal(
      "install",
      async () => {
        const path = await chooseFile(title);
        if (path === null) return selectionCanceled;
        apply(path);
        return done;
      },
      button,
    );
  return {
    recheck: () => void runLocal("heading", async () => (await readList(), "Preparação verificada.")),
    chooseExecutable: (button) =>
      choose(
        button,
        "Selecionar emulador",
        (path) => setExecutable(executableFromChoice(path, selected)),
        "Arquivo selecionado.",
      ),
    chooseCore: (button) => choose(button, "Selecionar core", setCore, "Arquivo selecionado."),
    choosePackage: (packageId, button) =>
      choose(
        button,
        "Selecionar pacote do emulador",
        (path) => setChosen((current) => ({ ...current, [packageId]: path })),
        "Pacote selecionado. A integridade será verificada ao preparar.",
      ),
    register: () =>
      void runLocal("install", async () => {
        await registerEmulator(
          selected.profile.id,
          executable,
          core === "" ? null : core,
          selected.profile.version,
        );
        await readList();
        return "Emulador registrado e verificado.";
      }),
    importFile: (button) =>
      void runLocal(
        "files",
        async () => {
          const path = await chooseFile("Selecionar arquivo de sistema");
          if (path === null) return selectionCanceled;
          const name = await importSystemFile(selected.profile.id, path);
          await readList();
          return `${name} importado. Confira as pendências deste console.`;
        },
        button,
      ),
    configure: () =>
      void runLocal("setup", async () => {
        await configureEmulator(selected.profile.id);
        refresh();
        return "Configuração aberta no emulador.";
      }),
    stop: (id) =>
      void runLocal("setup", async () => {
        await stopSession(id);
        refresh();
        return "Sessão encerrada.";
      }),
  };
}

interface DetailProps {
  state: ProfileState;
  consoleName: string;
  concerned: Session | null;
  busy: boolean;
  blocked: boolean;
  preparation: PreparationController;
  chosen: Readonly<Record<string, string>>;
  executable: string;
  core: string;
  setExecutable: (value: string) => void;
  setCore: (value: string) => void;
  messageOf: (block: MessageBlock) => ReactNode;
  actions: DetailActions;
}

const target = (event: MouseEvent<HTMLElement>) => event.currentTarget;

interface PathFieldProps {
  id: string;
  label: string;
  placeholder: string;
  disabled: boolean;
  value: string;
  onChange: (value: string) => void;
  // Opens the host's picker; the button is where focus returns.
  onChoose: (button: HTMLElement) => void;
}

// A path typed by hand or chosen through the host's file picker.
function PathField({ id, label, placeholder, disabled, value, onChange, onChoose }: PathFieldProps) {
  return (
    <>
      <label htmlFor={id}>{label}</label>
      <div className="inline-field path-field">
        <input
          id={id}
          type="text"
          spellCheck={false}
          placeholder={placeholder}
          disabled={disabled}
          value={value}
          onChange={(event) => onChange(event.target.value)}
        />
        <button type="button" className="secondary-button" disabled={disabled} onClick={(event) => onChoose(target(event))}>
          Escolher
        </button>
      </div>
    </>
  );
}

function ProfileDetail(props: DetailProps) {
  const { state, concerned, busy, blocked, preparation, chosen, actions } = props;
  const { profile, registration, status, packages } = state;
  const standalone = isStandalone(state);
  const preparing = preparation.busy && preparation.profileId === profile.id;
  const prepareDisabled = blocked || packages.length === 0;
  const sources = packageSources(state, chosen);
  const totalSize = packages.reduce((sum, entry) => sum + entry.sizeBytes, 0);
  const hasCore = profile.coreName !== null;
  const showFiles = fileBlockProfiles.has(profile.id) || profile.systemFiles.length > 0;
  const showSetup = standalone || profile.inputNotes.length > 0;
  const saves = registration?.dataDirectory ?? registration?.memstickDirectory ?? null;

  return (
    <>
      <div className="profile-heading">
        <div>
          <h4 className="profile-console">{props.consoleName}</h4>
          <p className="profile-emulator">
            {emulatorKindLabels[profile.kind]} {profile.version}
          </p>
          <div className="profile-tags">
            {profile.experimental && <span className="tag">Experimental</span>}
            {hasCore && <span className="tag">Core {profile.coreName}</span>}
          </div>
        </div>
        <div className="profile-state">
          <span className={status.ready ? "status-badge ready" : "status-badge missing"}>
            {status.ready ? "Preparado" : "Configuração pendente"}
          </span>
          <button type="button" className="secondary-button compact" disabled={blocked} onClick={actions.recheck}>
            <Icon name="refresh" />
            Verificar novamente
          </button>
        </div>
      </div>
      {props.messageOf("heading")}
      {status.issues.length > 0 && (
        <div className="preparation-callout" role="note">
          <Icon name="alert" />
          <div>
            <strong>O que falta</strong>
            <ul className="preparation-issues">
              {status.issues.map((issue, index) => (
                <li key={`${issue.code}-${index}`}>{issue.message}</li>
              ))}
            </ul>
          </div>
        </div>
      )}
      <div className="profile-block">
        <h4>Instalação</h4>
        <p className="setting-help">
          {packages.length === 0
            ? "Não há pacote deste emulador para este computador."
            : `Baixa os pacotes oficiais da versão indicada (${formatBytes(totalSize)}) e confere a integridade antes de usar.`}
        </p>
        <div className="action-row">
          <button
            type="button"
            data-testid="prepare-emulator"
            className={status.ready ? "secondary-button" : "primary-button"}
            aria-disabled={prepareDisabled || undefined}
            onClick={() => {
              if (!prepareDisabled) preparation.prepare(profile.id, null);
            }}
          >
            <Icon name="download" />
            {preparing ? "Preparando…" : "Baixar e preparar"}
          </button>
        </div>
        {packages.length > 0 && (
          <details>
            <summary>Importar pacotes já baixados</summary>
            <p className="setting-help">Selecione cada pacote no computador. A integridade é conferida ao preparar.</p>
            <ul className="package-list">
              {packages.map((entry) => (
                <li key={entry.id} className="package-row">
                  <div>
                    <strong>{entry.name}</strong>
                    <p className="setting-help">
                      {[entry.version, formatBytes(entry.sizeBytes)].join(" · ")}
                    </p>
                    {chosen[entry.id] && <p className="file-path">{chosen[entry.id]}</p>}
                  </div>
                  <button
                    type="button"
                    className="secondary-button compact"
                    aria-label={`Selecionar pacote ${entry.name}`}
                    disabled={blocked}
                    onClick={(event) => actions.choosePackage(entry.id, target(event))}
                  >
                    Selecionar pacote
                  </button>
                </li>
              ))}
            </ul>
            <button
              type="button"
              className="primary-button"
              disabled={blocked || sources === null}
              onClick={() => {
                if (sources) preparation.prepare(profile.id, sources);
              }}
            >
              Importar e preparar
            </button>
          </details>
        )}
        {!standalone && (
          <details className="manual-emulator">
            <summary>Usar emulador já instalado</summary>
            <PathField
              id="emulator-executable"
              label="Executável do emulador"
              placeholder="Selecione o emulador no computador"
              disabled={busy}
              value={props.executable}
              onChange={props.setExecutable}
              onChoose={actions.chooseExecutable}
            />
            {hasCore && (
              <PathField
                id="emulator-core"
                label="Arquivo do core"
                placeholder="Selecione o core correspondente"
                disabled={busy}
                value={props.core}
                onChange={props.setCore}
                onChoose={actions.chooseCore}
              />
            )}
            <button
              type="button"
              className="primary-button"
              disabled={busy || props.executable === "" || (hasCore && props.core === "")}
              onClick={actions.register}
            >
              {busy ? "Verificando…" : "Verificar e salvar"}
            </button>
          </details>
        )}
        {props.messageOf("install")}
      </div>
      {showFiles && (
        <div className="profile-block">
          <h4>Arquivos do seu console</h4>
          <p className="setting-help">{systemFilesHelp(state)}</p>
          <button
            type="button"
            className="secondary-button"
            disabled={blocked || (standalone && !state.canConfigure)}
            onClick={(event) => actions.importFile(target(event))}
          >
            <Icon name="folder" />
            {importButtonLabel(profile.id)}
          </button>
          {props.messageOf("files")}
        </div>
      )}
      {showSetup && (
        <div className="profile-block">
          <h4>Controles e configuração</h4>
          {profile.inputNotes.map((note, index) => (
            <p key={index} className="setting-help">
              {note}
            </p>
          ))}
          {standalone &&
            (concerned ? (
              <button
                type="button"
                className="secondary-button"
                disabled={busy}
                onClick={() => actions.stop(concerned.id)}
              >
                <Icon name="stop" />
                {concerned.purpose === "configuration" ? "Encerrar configuração" : "Encerrar jogo"}
              </button>
            ) : (
              <button
                type="button"
                className="secondary-button"
                disabled={busy || !state.canConfigure}
                onClick={actions.configure}
              >
                <Icon name="settings" />
                Abrir configuração
              </button>
            ))}
          {props.messageOf("setup")}
        </div>
      )}
      {saves && (
        <div className="profile-block">
          <h4>Seus saves</h4>
          <p className="file-path">{saves}</p>
        </div>
      )}
    </>
  );
}
