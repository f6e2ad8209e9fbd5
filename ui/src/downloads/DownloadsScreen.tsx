// The Downloads screen: the queue from the shell's snapshot, grouped and
// filtered, with one action at a time and the focus kept on the job acted on.
import { useCallback, useEffect, useRef, useState, type DragEvent } from "react";
import {
  cancelDownload,
  clearDownloads,
  enqueueDownload,
  moveDownload,
  pauseDownload,
  prioritizeDownload,
  refreshDownload,
  removeDownloads,
  resumeDownload,
  setDownloadConcurrency,
} from "../client/commands";
import type { DownloadSnapshot, NamedDownload } from "../client/types";
import { Icon } from "../widgets/Icon";
import { Segmented } from "../widgets/Segmented";
import { DownloadSkeleton, StatusText } from "../widgets/Skeletons";
import { TabBar } from "../widgets/TabBar";
import { useAction } from "../widgets/useAction";
import { useLatest } from "../widgets/useLatest";
import { DownloadRow, type DropTarget, type RowAction } from "./DownloadRow";
import {
  readDownloadsPreferences,
  writeDownloadsPreferences,
  type DownloadsFilter,
  type DownloadsPreferences,
  type DownloadsView,
} from "./preferences";
import {
  cleanedText,
  clearedText,
  dropIndex,
  expiredJobs,
  isPausable,
  queueLists,
  queueSummary,
  type KeepPreference,
} from "./queue";

export interface DownloadsScreenProps {
  snapshot: DownloadSnapshot | null;
  refresh: () => Promise<void>;
  consoles: readonly { slug: string; name: string }[];
  openGameById: (id: string) => void;
}

interface RunOptions {
  jobId?: string;
  success?: string;
  prefer?: string;
}

interface RestoreRecord {
  jobId: string;
  index: number;
  expiry: number | null;
  prefer: string | undefined;
}

const restoreMs = 3_000;

type GroupId = "active" | "ready" | "canceled";

const groupTitles: Record<GroupId, string> = { active: "Em andamento", ready: "Concluídos", canceled: "Cancelados" };
const groupEmpty: Record<GroupId, string> = {
  active: "Nada baixando agora.",
  ready: "Nenhum download concluído na lista.",
  canceled: "Nenhum download cancelado na lista.",
};

const viewOptions = [
  { value: "detailed" as const, label: "Detalhada" },
  { value: "compact" as const, label: "Compacta" },
];
const keepOptions = [
  { value: "always" as const, label: "Sempre" },
  { value: "day" as const, label: "1 dia" },
  { value: "week" as const, label: "7 dias" },
];
const concurrencyOptions = [1, 2, 3, 4, 5].map((value) => ({
  value,
  label: String(value),
  description: value === 1 ? "1 download" : `${value} downloads`,
}));

function enabled(element: Element | null): element is HTMLElement {
  return element instanceof HTMLElement && !(element as HTMLButtonElement).disabled;
}

export function DownloadsScreen({ snapshot, refresh, consoles, openGameById }: DownloadsScreenProps) {
  const [preferences, setPreferences] = useState<DownloadsPreferences>(() => readDownloadsPreferences());
  const action = useAction<string>();
  const { busy: busyKey, error: errorText, result: resultText, running } = action;
  const [optionsOpen, setOptionsOpen] = useState(false);
  const [dragged, setDragged] = useState<string | null>(null);
  const [dropTarget, setDropTarget] = useState<DropTarget | null>(null);
  const [focusCheck, setFocusCheck] = useState(0);
  const restore = useRef<RestoreRecord | null>(null);
  const cleanAllowed = useRef(true);
  const root = useRef<HTMLDivElement>(null);
  const refreshRef = useLatest(refresh);

  const lists = queueLists(snapshot?.jobs ?? []);
  const now = new Date();
  const filter = preferences.filter;
  const compact = preferences.view === "compact";

  const savePreference = (changes: Partial<DownloadsPreferences>) => {
    setPreferences((current) => {
      const next = { ...current, ...changes };
      writeDownloadsPreferences(next);
      return next;
    });
  };

  const shownRows = () => Array.from(root.current?.querySelectorAll<HTMLElement>("[data-download-row]") ?? []);

  const actionRun = action.run;
  const run = useCallback(
    (key: string, work: () => Promise<unknown>, options: RunOptions = {}): Promise<boolean> =>
      actionRun(
        key,
        async () => {
          await work();
          await refreshRef.current();
        },
        {
          start: () => {
            if (options.jobId === undefined) return;
            const index = shownRows().findIndex((row) => row.dataset.downloadRow === options.jobId);
            restore.current = { jobId: options.jobId, index: Math.max(0, index), expiry: null, prefer: options.prefer };
          },
          success: options.success,
          settled: (alive) => {
            if (restore.current) restore.current.expiry = Date.now() + restoreMs;
            if (alive) setFocusCheck((count) => count + 1);
          },
        },
      ),
    [actionRun, refreshRef],
  );

  const focusSelectedTab = () => {
    root.current?.querySelector<HTMLElement>('.downloads-filters [role="tab"][aria-selected="true"]')?.focus();
  };

  // After each action and on every new snapshot: puts the focus back on the
  // job acted on when it was lost (its button went away or was disabled).
  useEffect(() => {
    const record = restore.current;
    if (!record || running.current) return;
    if (record.expiry !== null && Date.now() > record.expiry) {
      restore.current = null;
      return;
    }
    const focused = document.activeElement;
    if (focused && focused !== document.body && focused.isConnected && enabled(focused)) return;
    restore.current = null;
    const rows = shownRows();
    if (rows.length === 0) return focusSelectedTab();
    const row =
      rows.find((candidate) => candidate.dataset.downloadRow === record.jobId) ??
      rows[Math.min(record.index, rows.length - 1)];
    const selectors = [record.prefer, ".download-order button", ".download-actions button"];
    for (const selector of selectors) {
      if (!selector || !row) continue;
      const match = Array.from(row.querySelectorAll(selector)).find(enabled);
      if (match) {
        match.focus();
        return;
      }
    }
    focusSelectedTab();
  }, [focusCheck, snapshot, running]);

  // Old finished entries leave the list once the keep preference says so.
  useEffect(() => {
    if (!snapshot || preferences.keep === "always" || !cleanAllowed.current || running.current) return;
    const old = expiredJobs(snapshot.jobs, preferences.keep, new Date());
    if (old.length === 0) return;
    cleanAllowed.current = false;
    void run("clean", () => removeDownloads(old.map((job) => job.id)), { success: cleanedText(old.length) }).then((done) => {
      if (done) cleanAllowed.current = true;
    });
  }, [snapshot, preferences.keep, run, running]);

  const rowAction = (action: RowAction, job: NamedDownload) => {
    const position = lists.active.findIndex((entry) => entry.id === job.id);
    const options: RunOptions = { jobId: job.id };
    const work: Record<RowAction, () => Promise<unknown>> = {
      first: () => prioritizeDownload(job.id),
      up: () => moveDownload(job.id, Math.max(0, position - 1)),
      down: () => moveDownload(job.id, position + 1),
      toggle: () => (isPausable(job.status) ? pauseDownload(job.id) : resumeDownload(job.id)),
      refresh: () => refreshDownload(job.id),
      cancel: () => cancelDownload(job.id),
      remove: () => removeDownloads([job.id]),
      again: async () => {
        await enqueueDownload(job.gameId);
        await removeDownloads([job.id]);
      },
    };
    if (action === "up") options.prefer = '[data-move="up"]';
    if (action === "down") options.prefer = '[data-move="down"]';
    void run(job.id, work[action], options);
  };

  const pauseAll = () =>
    void run(
      "all",
      async () => {
        for (const job of lists.active.filter((entry) => isPausable(entry.status))) await pauseDownload(job.id);
      },
      { success: "Downloads pausados." },
    );
  const resumeAll = () =>
    void run(
      "all",
      async () => {
        for (const job of lists.active.filter((entry) => entry.status === "paused")) await resumeDownload(job.id);
      },
      { success: "Downloads retomados." },
    );
  const clearGroup = (group: "ready" | "canceled") =>
    void run("all", () => clearDownloads([group]), { success: clearedText(lists[group].length) });

  const dragEnabled = lists.active.length > 1 && busyKey === null;
  const onDragStart = (job: NamedDownload, event: DragEvent) => {
    event.dataTransfer.effectAllowed = "move";
    event.dataTransfer.setData("text/plain", job.id);
    setDragged(job.id);
  };
  const onDragOver = (job: NamedDownload, event: DragEvent) => {
    if (!dragged) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "move";
    if (job.id === dragged) return;
    const rect = event.currentTarget.getBoundingClientRect();
    const after = event.clientY > rect.top + rect.height / 2;
    if (dropTarget?.id !== job.id || dropTarget.after !== after) setDropTarget({ id: job.id, after });
  };
  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    if (!dragged || !dropTarget) return;
    const index = dropIndex(lists.active, dragged, dropTarget.id, dropTarget.after);
    const id = dragged;
    setDragged(null);
    setDropTarget(null);
    if (index !== null) void run(id, () => moveDownload(id, index), { jobId: id });
  };
  const onDragEnd = () => {
    setDragged(null);
    setDropTarget(null);
  };

  const consoleName = (slug: string) => consoles.find((entry) => entry.slug === slug)?.name ?? slug.toUpperCase();
  const busy = busyKey !== null;
  const summary = queueSummary(lists.active);

  const groups: GroupId[] = (["active", "ready", "canceled"] as const).filter((group) =>
    filter === "all" ? lists[group].length > 0 : filter === group,
  );

  const renderGroup = (group: GroupId) => {
    const jobs = lists[group];
    const ordered = group === "active";
    return (
      <section key={group} aria-label={groupTitles[group]}>
        <div className="download-group-heading">
          <h2>
            {groupTitles[group]} <span className="group-count">{jobs.length}</span>
          </h2>
          {group !== "active" && jobs.length > 0 && (
            <button type="button" className="text-button" disabled={busy} onClick={() => clearGroup(group)}>
              <Icon name="trash" />
              Limpar {groupTitles[group].toLowerCase()}
            </button>
          )}
        </div>
        {jobs.length === 0 ? (
          <p className="group-empty">{groupEmpty[group]}</p>
        ) : (
          <div className={compact ? "download-list compact" : "download-list"}>
            {jobs.map((job, position) => (
              <DownloadRow
                key={job.id}
                job={job}
                consoleName={consoleName(job.consoleSlug)}
                compact={compact}
                ordered={ordered}
                position={position}
                lastPosition={jobs.length - 1}
                rank={lists.ranks.get(job.id)}
                now={now}
                busy={busy}
                working={busyKey === job.id}
                draggable={ordered && dragEnabled}
                dragging={dragged === job.id}
                dropSide={dropTarget?.id === job.id ? (dropTarget.after ? "after" : "before") : null}
                onAction={rowAction}
                onOpen={openGameById}
                onDragStart={onDragStart}
                onDragOver={onDragOver}
                onDrop={onDrop}
                onDragEnd={onDragEnd}
              />
            ))}
          </div>
        )}
      </section>
    );
  };

  return (
    <div className="library-content utility-content downloads-view" ref={root}>
      <header className="library-heading">
        <div>
          <h1>Downloads</h1>
          <p className="heading-description">Acompanhe seus jogos enquanto continua explorando.</p>
        </div>
      </header>
      {errorText !== null && (
        <div className="error-notice" role="alert">
          <span>{errorText}</span>
        </div>
      )}
      {snapshot === null ? (
        <>
          <StatusText text="Carregando a fila…" />
          <DownloadSkeleton count={3} />
        </>
      ) : snapshot.jobs.length === 0 ? (
        <div className="empty-state" data-testid="downloads-empty">
          <Icon name="download" />
          <h2>Sua fila está livre</h2>
          <p>Abra um jogo na biblioteca para consultar a instalação.</p>
        </div>
      ) : (
        <>
          {lists.active.length > 0 && (
            <section className="downloads-summary settings-card" aria-label="Resumo da fila">
              <div className="summary-text">
                <h2>{summary.title}</h2>
                {summary.line && <p>{summary.line}</p>}
                {summary.total > 0 && (
                  <progress
                    max={100}
                    value={Math.min(100, (summary.downloaded / summary.total) * 100)}
                    aria-label="Progresso de toda a fila"
                  />
                )}
              </div>
              <div className="summary-actions">
                {lists.active.some((job) => isPausable(job.status)) && (
                  <button type="button" className="secondary-button" disabled={busy} onClick={pauseAll}>
                    <Icon name="pause" />
                    Pausar tudo
                  </button>
                )}
                {lists.active.some((job) => job.status === "paused") && (
                  <button type="button" className="secondary-button" disabled={busy} onClick={resumeAll}>
                    <Icon name="play" />
                    Retomar tudo
                  </button>
                )}
              </div>
            </section>
          )}
          <div className="downloads-toolbar">
            <TabBar<DownloadsFilter>
              label="Filtrar downloads"
              className="downloads-filters"
              idPrefix="downloads-filter-"
              testIdPrefix="downloads-filter-"
              panelId="downloads-groups"
              selected={filter}
              onChange={(next) => savePreference({ filter: next })}
              items={[
                { id: "all", label: "Todos", icon: "viewList", count: snapshot.jobs.length },
                { id: "active", label: "Em andamento", icon: "download", count: lists.active.length },
                { id: "ready", label: "Concluídos", icon: "check", count: lists.ready.length },
                { id: "canceled", label: "Cancelados", icon: "close", count: lists.canceled.length },
              ]}
            />
            <button
              type="button"
              className={optionsOpen ? "toolbar-button open" : "toolbar-button"}
              aria-expanded={optionsOpen}
              aria-controls="downloads-options"
              onClick={() => setOptionsOpen((open) => !open)}
            >
              <Icon name="settings" />
              Opções
            </button>
          </div>
          {optionsOpen && (
            <section id="downloads-options" className="settings-card downloads-options" aria-label="Opções da lista">
              <div className="settings-row">
                <div>
                  <strong>Visualização</strong>
                  <p className="setting-help">Detalhada mostra console e datas; compacta cabe mais jogos na tela.</p>
                </div>
                <Segmented<DownloadsView>
                  label="Visualização"
                  value={preferences.view}
                  options={viewOptions}
                  onChange={(view) => savePreference({ view })}
                />
              </div>
              <div className="settings-row">
                <div>
                  <strong>Manter encerrados na lista</strong>
                  <p className="setting-help">
                    Concluídos e cancelados mais antigos que isso saem ao abrir Downloads. O jogo instalado continua.
                  </p>
                </div>
                <Segmented<KeepPreference>
                  label="Manter encerrados na lista"
                  value={preferences.keep}
                  options={keepOptions}
                  onChange={(keep) => {
                    cleanAllowed.current = true;
                    savePreference({ keep });
                  }}
                />
              </div>
              <div className="settings-row">
                <div>
                  <strong>Downloads ao mesmo tempo</strong>
                  <p className="setting-help">Os outros esperam na fila.</p>
                </div>
                <Segmented<number>
                  label="Downloads ao mesmo tempo"
                  className="numeric"
                  value={snapshot.concurrency}
                  options={concurrencyOptions}
                  disabled={busy}
                  onChange={(value) =>
                    void run("all", () => setDownloadConcurrency(value), { success: "Preferência salva." })
                  }
                />
              </div>
            </section>
          )}
          {resultText !== null && (
            <div className="settings-result" role="status">
              <span>{resultText}</span>
            </div>
          )}
          <div id="downloads-groups" role="tabpanel" className="download-groups" aria-labelledby={`downloads-filter-${filter}`}>
            {groups.map(renderGroup)}
          </div>
        </>
      )}
    </div>
  );
}
