// What the details panel derives from the download snapshot and the game's
// state: which job and session belong to the game, when to read the state
// again, which actions to offer, and the line about the last session.
import type { Compatibility, DownloadSnapshot, DownloadStatus, GameState, NamedDownload, Session, SourceStatus } from "../client/types";

export const sourceStatusLabels: Record<SourceStatus, string> = {
  candidate: "Fonte disponível para validação",
  manual: "Obtenção manual",
  missing: "Sem fonte disponível",
  review: "Fonte em revisão",
};

export const compatibilityLabels: Record<Compatibility, string> = {
  untested: "Compatibilidade não testada",
  verified: "Compatibilidade verificada",
  experimental: "Suporte experimental",
  unsupported: "Sem suporte de execução",
};

const finishedForDetails: readonly DownloadStatus[] = ["ready", "canceled"];

export function activeJobOf(snapshot: DownloadSnapshot | null, gameId: string): NamedDownload | null {
  return snapshot?.jobs.find((job) => job.gameId === gameId && !finishedForDetails.includes(job.status)) ?? null;
}

export function runningSessionOf(snapshot: DownloadSnapshot | null, gameId: string): Session | null {
  return snapshot?.sessions.find((session) => session.gameId === gameId) ?? null;
}

// Changes whenever one of the game's jobs changes status or its running
// session comes or goes; the panel then reads the game's state again.
export function changeKey(snapshot: DownloadSnapshot | null, gameId: string): string {
  const statuses = (snapshot?.jobs ?? []).filter((job) => job.gameId === gameId).map((job) => job.status);
  return `${statuses.join(",")}:${runningSessionOf(snapshot, gameId)?.id ?? ""}`;
}

export type InstallSlot = { kind: "follow"; status: DownloadStatus } | { kind: "install" } | null;
export type PlaySlot = { kind: "stop"; sessionId: string } | { kind: "play" } | { kind: "prepare" };

export interface ActionTable {
  install: InstallSlot;
  // Present only for an installed game.
  play: PlaySlot | null;
  // The uninstall button is offered with `play`; a running session disables it.
  uninstallBlocked: boolean;
}

export function actionTable(state: GameState, job: NamedDownload | null, session: Session | null): ActionTable {
  let install: InstallSlot = null;
  if (job) install = { kind: "follow", status: job.status };
  else if (state.canInstall) install = { kind: "install" };
  let play: PlaySlot | null = null;
  if (state.installed) {
    if (session) play = { kind: "stop", sessionId: session.id };
    else if (state.preparation?.ready) play = { kind: "play" };
    else play = { kind: "prepare" };
  }
  return { install, play, uninstallBlocked: session !== null };
}

const sessionTimeFormat = new Intl.DateTimeFormat("pt-BR", {
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
});

export function historyLine(session: Session): string {
  if (session.status === "running") return "Jogo em execução.";
  let line = `Última sessão: ${sessionTimeFormat.format(new Date(session.startedAt))}.`;
  if (session.error) line += ` ${session.error.message}`;
  if (session.exitCode !== null && session.exitCode !== undefined && session.exitCode !== 0) {
    line += ` Encerrado com código ${session.exitCode}.`;
  }
  return line;
}
