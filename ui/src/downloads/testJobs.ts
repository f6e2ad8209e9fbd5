// Download list entries for tests of the Downloads screen: the unit tests'
// and the browser fakes', each suite dating its entries at its own moment.
import type { DownloadStatus, NamedDownload } from "../client/types";

export type JobMaker = (id: string, status: DownloadStatus, extra?: Partial<NamedDownload>) => NamedDownload;

export function jobMaker(addedAt: string): JobMaker {
  return (id, status, extra = {}) => ({
    id,
    gameId: `game-${id}`,
    status,
    downloadedBytes: 0,
    totalBytes: null,
    bytesPerSecond: 0,
    error: null,
    name: `Jogo ${id}`,
    consoleSlug: "snes",
    coverUrl: null,
    addedAt,
    updatedAt: addedAt,
    ...extra,
  });
}

export const namedJob = jobMaker("2026-10-01T12:00:00Z");
