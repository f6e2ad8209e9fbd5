// The download queue as the Downloads screen groups, counts and describes it.
import type { DownloadStatus, NamedDownload } from "../client/types";
import { formatBytes, formatRelativeTime, formatRemaining, parseTime } from "../format/format";

export const pausableStatuses: readonly DownloadStatus[] = ["queued", "downloading", "verifying", "installing"];
export const finishedStatuses: readonly DownloadStatus[] = ["ready", "canceled"];
export const runningStatuses: readonly DownloadStatus[] = ["downloading", "verifying", "installing"];

export const isPausable = (status: DownloadStatus) => pausableStatuses.includes(status);
export const isFinished = (status: DownloadStatus) => finishedStatuses.includes(status);
export const isOpen = (status: DownloadStatus) => !isFinished(status);

export interface QueueLists {
  // Open jobs in queue order; positions here are the indexes of a move.
  active: NamedDownload[];
  ready: NamedDownload[];
  canceled: NamedDownload[];
  // 1-based place of each queued job among the queued jobs.
  ranks: Map<string, number>;
}

const newestFirst = (a: NamedDownload, b: NamedDownload) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0);

export function queueLists(jobs: readonly NamedDownload[]): QueueLists {
  const active = jobs.filter((job) => isOpen(job.status));
  const ranks = new Map<string, number>();
  for (const job of active) if (job.status === "queued") ranks.set(job.id, ranks.size + 1);
  return {
    active,
    ready: jobs.filter((job) => job.status === "ready").sort(newestFirst),
    canceled: jobs.filter((job) => job.status === "canceled").sort(newestFirst),
    ranks,
  };
}

const count = (jobs: readonly NamedDownload[], status: DownloadStatus) => jobs.filter((job) => job.status === status).length;

export interface QueueSummary {
  title: string;
  line: string;
  downloaded: number;
  total: number;
}

export function queueSummary(active: readonly NamedDownload[]): QueueSummary {
  const running = active.filter((job) => runningStatuses.includes(job.status));
  const queued = count(active, "queued");
  const paused = count(active, "paused");
  const failed = count(active, "error");

  let title: string;
  if (running.length > 0) title = running.length === 1 ? "Baixando 1 jogo" : `Baixando ${running.length} jogos`;
  else if (queued > 0) title = "Aguardando na fila";
  else if (paused > 0) title = "Downloads pausados";
  else title = "Downloads com falha";

  const speed = running.reduce((sum, job) => sum + job.bytesPerSecond, 0);
  const missing = running.reduce(
    (sum, job) => (job.totalBytes === null ? sum : sum + Math.max(0, job.totalBytes - job.downloadedBytes)),
    0,
  );
  const sized = active.filter((job) => job.totalBytes !== null && job.totalBytes > 0);
  const downloaded = sized.reduce((sum, job) => sum + job.downloadedBytes, 0);
  const total = sized.reduce((sum, job) => sum + (job.totalBytes ?? 0), 0);

  const parts: string[] = [];
  if (speed > 0) {
    parts.push(`${formatBytes(speed)}/s`);
    const remaining = formatRemaining(missing, speed);
    if (remaining) parts.push(remaining);
  }
  if (total > 0) parts.push(`${formatBytes(downloaded)} de ${formatBytes(total)}`);
  if (queued > 0) parts.push(`${queued} na fila`);
  if (paused > 0) parts.push(paused === 1 ? "1 pausado" : `${paused} pausados`);
  if (failed > 0) parts.push(`${failed} com falha`);
  return { title, line: parts.join(" · "), downloaded, total };
}

function amount(job: NamedDownload): string {
  const done = formatBytes(job.downloadedBytes);
  return job.totalBytes === null ? `${done} · tamanho a confirmar` : `${done} de ${formatBytes(job.totalBytes)}`;
}

export function rowMetrics(job: NamedDownload, rank: number | undefined, now: Date): string {
  const parts: (string | null)[] = [];
  switch (job.status) {
    case "ready":
      parts.push(job.totalBytes === null ? null : formatBytes(job.totalBytes), `Concluído ${formatRelativeTime(job.updatedAt, now)}`);
      break;
    case "canceled":
      parts.push(`Cancelado ${formatRelativeTime(job.updatedAt, now)}`);
      break;
    case "verifying":
      parts.push(amount(job), "Conferindo a integridade");
      break;
    case "installing":
      parts.push(amount(job), "Preparando os arquivos");
      break;
    case "downloading":
      parts.push(amount(job));
      if (job.bytesPerSecond > 0) {
        parts.push(`${formatBytes(job.bytesPerSecond)}/s`);
        if (job.totalBytes !== null) {
          parts.push(formatRemaining(Math.max(0, job.totalBytes - job.downloadedBytes), job.bytesPerSecond));
        }
      }
      break;
    case "queued":
      parts.push(amount(job), rank === undefined || rank === 1 ? "Próximo da fila" : `${rank}º na fila`);
      break;
    default:
      parts.push(amount(job));
  }
  return parts.filter((part): part is string => part !== null && part !== "").join(" · ");
}

export function progressPercent(job: NamedDownload): number | null {
  if (job.totalBytes === null || job.totalBytes <= 0) return job.totalBytes === null ? null : 0;
  return Math.min(100, (job.downloadedBytes / job.totalBytes) * 100);
}

// The index a drop sends: the target's place in the active list without the
// dragged job, one further when the drop goes after it; null when the target
// is not there or the job would stay where it is.
export function dropIndex(active: readonly NamedDownload[], draggedId: string, targetId: string, after: boolean): number | null {
  const current = active.findIndex((job) => job.id === draggedId);
  const rest = active.filter((job) => job.id !== draggedId);
  const target = rest.findIndex((job) => job.id === targetId);
  if (target < 0) return null;
  const index = target + (after ? 1 : 0);
  return index === current ? null : index;
}

export type KeepPreference = "always" | "day" | "week";

export const keepDurations: Record<KeepPreference, number> = {
  always: Number.POSITIVE_INFINITY,
  day: 86_400_000,
  week: 604_800_000,
};

// Finished jobs last changed before now minus the keep duration. A time that
// cannot be read never counts as old.
export function expiredJobs(jobs: readonly NamedDownload[], keep: KeepPreference, now: Date): NamedDownload[] {
  if (keep === "always") return [];
  const cutoff = now.getTime() - keepDurations[keep];
  return jobs.filter((job) => {
    if (!isFinished(job.status)) return false;
    const time = parseTime(job.updatedAt);
    return time !== null && time.getTime() < cutoff;
  });
}

export const clearedText = (n: number) => (n === 1 ? `${n} download saiu da lista.` : `${n} downloads saíram da lista.`);
export const cleanedText = (n: number) =>
  n === 1 ? `${n} download antigo saiu da lista.` : `${n} downloads antigos saíram da lista.`;
