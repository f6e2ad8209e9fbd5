// One entry of the download queue: cover, name and status, progress and
// metrics, and the actions its status allows.
import { useState, type DragEvent } from "react";
import type { NamedDownload } from "../client/types";
import { downloadStatusLabels } from "../format/labels";
import { Icon, type IconName } from "../widgets/Icon";
import { IconButton } from "../widgets/IconButton";
import { isOpen, isPausable, progressPercent, rowMetrics } from "./queue";

export type RowAction = "first" | "up" | "down" | "toggle" | "refresh" | "cancel" | "remove" | "again";

export interface DropTarget {
  id: string;
  after: boolean;
}

export interface DownloadRowProps {
  job: NamedDownload;
  consoleName: string;
  compact: boolean;
  // Ordering applies: the row stands in the active group.
  ordered: boolean;
  position: number;
  lastPosition: number;
  rank: number | undefined;
  now: Date;
  busy: boolean;
  // This row's own action runs.
  working: boolean;
  draggable: boolean;
  dragging: boolean;
  dropSide: "before" | "after" | null;
  onAction: (action: RowAction, job: NamedDownload) => void;
  onOpen: (gameId: string) => void;
  onDragStart: (job: NamedDownload, event: DragEvent) => void;
  onDragOver: (job: NamedDownload, event: DragEvent) => void;
  onDrop: (event: DragEvent) => void;
  onDragEnd: () => void;
}

function rowClasses(props: DownloadRowProps): string {
  const classes = ["download-row"];
  // Of the statuses, only a failed job changes the row's own look.
  if (props.job.status === "error") classes.push("error");
  if (props.compact) classes.push("compact");
  if (props.job.error) classes.push("has-error");
  if (props.ordered) classes.push("ordered");
  if (props.dragging) classes.push("dragging");
  if (props.dropSide) classes.push(`drop-${props.dropSide}`);
  return classes.join(" ");
}

function Cover({ job, onOpen }: { job: NamedDownload; onOpen: () => void }) {
  const [failed, setFailed] = useState<string | null>(null);
  const showImage = job.coverUrl !== null && failed !== job.coverUrl;
  return (
    <div className="download-cover" aria-hidden="true" onClick={onOpen}>
      {showImage ? (
        <img src={job.coverUrl ?? undefined} alt="" loading="lazy" onError={() => setFailed(job.coverUrl)} />
      ) : (
        <span>{job.consoleSlug.slice(0, 4).toUpperCase()}</span>
      )}
    </div>
  );
}

interface LabelledProps {
  label: string;
  name?: string;
  icon: IconName;
  compact: boolean;
  disabled?: boolean;
  ariaDisabled?: boolean;
  onClick: () => void;
}

// A button with a text label; in the compact view the label hides and
// becomes the tooltip.
function Labelled({ label, name, icon, compact, disabled, ariaDisabled, onClick }: LabelledProps) {
  return (
    <button
      type="button"
      className="secondary-button compact"
      aria-label={name}
      title={compact ? label : undefined}
      disabled={disabled}
      aria-disabled={ariaDisabled ? "true" : undefined}
      onClick={() => {
        if (!ariaDisabled) onClick();
      }}
    >
      <Icon name={icon} />
      <span className="action-label">{label}</span>
    </button>
  );
}

// Only the statuses with a look of their own carry a class beside the chip's.
const chipStates: ReadonlySet<string> = new Set(["downloading", "verifying", "installing", "ready", "error"]);
const chipClass = (status: string) => (chipStates.has(status) ? `download-chip ${status}` : "download-chip");

export function DownloadRow(props: DownloadRowProps) {
  const { job, compact, busy, onAction } = props;
  const open = isOpen(job.status);
  const pausable = isPausable(job.status);
  const percent = progressPercent(job);
  const metrics = rowMetrics(job, props.rank, props.now);
  const openDetails = () => props.onOpen(job.gameId);
  const toggleLabel = pausable ? "Pausar" : job.status === "error" ? "Tentar de novo" : "Retomar";
  return (
    <article
      className={rowClasses(props)}
      data-testid={`download-${job.gameId}`}
      data-download-row={job.id}
      draggable={props.draggable}
      onDragStart={props.draggable ? (event) => props.onDragStart(job, event) : undefined}
      onDragOver={props.ordered ? (event) => props.onDragOver(job, event) : undefined}
      onDrop={props.ordered ? props.onDrop : undefined}
      onDragEnd={props.ordered ? props.onDragEnd : undefined}
    >
      {props.ordered && (
        <div className="download-order" title="Arraste para mudar a ordem">
          <IconButton
            label="Subir na fila"
            icon="up"
            data-move="up"
            disabled={busy || props.position === 0}
            onClick={() => onAction("up", job)}
          />
          <Icon name="grip" />
          <IconButton
            label="Descer na fila"
            icon="down"
            data-move="down"
            disabled={busy || props.position === props.lastPosition}
            onClick={() => onAction("down", job)}
          />
        </div>
      )}
      <Cover job={job} onOpen={openDetails} />
      <div className="download-head">
        <div className="download-title">
          <button type="button" className="download-name" onClick={openDetails}>
            {job.name}
          </button>
          <span className={chipClass(job.status)} data-testid="download-status">
            {downloadStatusLabels[job.status]}
          </span>
        </div>
        {!compact && <span className="download-console">{props.consoleName}</span>}
      </div>
      <div className="download-body">
        {open &&
          (percent === null ? (
            <progress aria-label={`Progresso de ${job.name}`} />
          ) : (
            <progress max={100} value={percent} aria-label={`Progresso de ${job.name}`} />
          ))}
        {metrics && <p className="download-metrics">{metrics}</p>}
      </div>
      {job.error && (
        <p className="download-error" role="alert">
          {job.error.message}
        </p>
      )}
      <div className="download-actions">
        {(job.status === "queued" || job.status === "paused" || job.status === "error") && (
          <IconButton
            label="Baixar primeiro"
            icon="top"
            title="Baixar primeiro"
            disabled={busy}
            onClick={() => onAction("first", job)}
          />
        )}
        {open && (
          <Labelled
            label={toggleLabel}
            name={pausable ? "Pausar download" : "Retomar download"}
            icon={pausable ? "pause" : "play"}
            compact={compact}
            ariaDisabled={busy}
            onClick={() => onAction("toggle", job)}
          />
        )}
        {job.status === "error" && (
          <Labelled
            label="Atualizar origem"
            icon="refresh"
            compact={compact}
            disabled={busy}
            onClick={() => onAction("refresh", job)}
          />
        )}
        {job.status === "ready" && <Labelled label="Abrir jogo" icon="play" compact={compact} onClick={openDetails} />}
        {job.status === "canceled" && (
          <Labelled label="Baixar de novo" icon="download" compact={compact} disabled={busy} onClick={() => onAction("again", job)} />
        )}
        {open ? (
          <IconButton
            label="Cancelar download"
            icon="close"
            title="Cancelar download"
            disabled={busy}
            onClick={() => onAction("cancel", job)}
          />
        ) : (
          <IconButton
            label="Remover da lista"
            icon="trash"
            title="Remover da lista (o jogo instalado continua)"
            disabled={busy}
            onClick={() => onAction("remove", job)}
          />
        )}
        {props.working && (
          <span className="download-working" role="status">
            Concluindo ação…
          </span>
        )}
      </div>
    </article>
  );
}
