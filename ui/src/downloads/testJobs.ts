// Download list entries for tests of the Downloads screen.
import type { DownloadStatus, NamedDownload } from "../client/types";

export function namedJob(id: string, status: DownloadStatus, extra: Partial<NamedDownload> = {}): NamedDownload {
  return {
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
    addedAt: "2026-10-01T12:00:00Z",
    updatedAt: "2026-10-01T12:00:00Z",
    ...extra,
  };
}
