// The live download snapshot of the shell: one read of `download_list` at a
// time with at most one more wanted, progress merged in between reads, and
// the four runtime events and the window's focus deciding when to read.
import { useEffect, useMemo, useState } from "react";
import { listDownloads } from "../client/commands";
import { normalizeError, type ErrorRecord } from "../client/errors";
import type { DownloadJob, DownloadSnapshot } from "../client/types";
import { listen, type Unlisten } from "../host/bridge";
import { useLatest } from "../widgets/useLatest";

export interface RuntimeState {
  snapshot: DownloadSnapshot | null;
  error: ErrorRecord | null;
  notice: string | null;
}

export const runtimeEvents = ["download-progress", "session-changed", "library-changed", "runtime-resync"] as const;

interface Options {
  // The library's three queries are read again.
  reloadQueries: () => void;
  onChange: (state: RuntimeState) => void;
}

type DownloadEvent =
  | { type: "managerError"; error: unknown }
  | { type: "restarted"; reason: string }
  | { type: "progress"; job: DownloadJob }
  | { type: "stateChanged"; job: DownloadJob }
  | { type?: string };

export class RuntimeSnapshot {
  private state: RuntimeState = { snapshot: null, error: null, notice: null };
  private loaded = false;
  private reading = false;
  private wanted = false;
  private disposed = false;
  private readonly unlistens: Unlisten[] = [];
  private readonly onFocus = () => this.changed();

  constructor(private readonly options: Options) {}

  current(): RuntimeState {
    return this.state;
  }

  start(): void {
    const subscriptions = [
      listen<DownloadEvent>("download-progress", (payload) => this.onDownloadEvent(payload)),
      listen<unknown>("session-changed", (payload) => this.onSessionEvent(payload)),
      listen<unknown>("library-changed", () => this.changed()),
      listen<unknown>("runtime-resync", () => this.changed()),
    ];
    for (const subscription of subscriptions) {
      subscription.then(
        (unlisten) => {
          // A subscription that stands only after the shell went away ends at once.
          if (this.disposed) void unlisten().catch(() => undefined);
          else this.unlistens.push(unlisten);
        },
        () => undefined,
      );
    }
    Promise.all(subscriptions).then(
      () => this.requestRead(),
      (error: unknown) => this.update({ error: normalizeError(error) }),
    );
    window.addEventListener("focus", this.onFocus);
  }

  dispose(): void {
    this.disposed = true;
    window.removeEventListener("focus", this.onFocus);
    for (const unlisten of this.unlistens.splice(0)) void unlisten().catch(() => undefined);
  }

  // Settles when the read this request started has finished, or at once when
  // a read was already running (that one then reads once more).
  refresh = (): Promise<void> => this.requestRead();
  clearError = (): void => this.update({ error: null });
  clearNotice = (): void => this.update({ notice: null });

  private update(changes: Partial<RuntimeState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...changes };
    this.options.onChange(this.state);
  }

  private changed(): void {
    if (this.disposed) return;
    void this.requestRead();
    this.options.reloadQueries();
  }

  private requestRead(): Promise<void> {
    if (this.disposed) return Promise.resolve();
    this.wanted = true;
    return this.reading ? Promise.resolve() : this.readWhileWanted();
  }

  private async readWhileWanted(): Promise<void> {
    this.reading = true;
    try {
      while (this.wanted && !this.disposed) {
        this.wanted = false;
        try {
          const snapshot = await listDownloads();
          if (this.disposed) return;
          this.loaded = true;
          this.update({ snapshot });
        } catch (error) {
          this.update({ error: normalizeError(error) });
          return;
        }
      }
    } finally {
      this.reading = false;
    }
  }

  private onDownloadEvent(event: DownloadEvent): void {
    if (this.disposed) return;
    if (event.type === "managerError" && "error" in event) {
      this.update({ error: normalizeError(event.error) });
      return;
    }
    if (event.type === "restarted" && "reason" in event) {
      this.update({ notice: event.reason });
      return;
    }
    if (event.type === "progress" && "job" in event && this.loaded && !this.reading) {
      this.mergeProgress(event.job);
      return;
    }
    void this.requestRead();
    if (event.type === "stateChanged") this.options.reloadQueries();
  }

  private mergeProgress(job: DownloadJob): void {
    const snapshot = this.state.snapshot;
    if (!snapshot || !snapshot.jobs.some((entry) => entry.id === job.id)) return;
    const jobs = snapshot.jobs.map((entry) => (entry.id === job.id ? { ...entry, ...job } : entry));
    this.update({ snapshot: { ...snapshot, jobs } });
  }

  private onSessionEvent(payload: unknown): void {
    if (this.disposed) return;
    if (typeof payload === "object" && payload !== null) {
      const event = payload as { type?: unknown; error?: unknown };
      if (event.type === "error" && event.error) this.update({ error: normalizeError(event.error) });
    }
    this.changed();
  }
}

export interface RuntimeSnapshotHandle extends RuntimeState {
  refresh: () => Promise<void>;
  clearError: () => void;
  clearNotice: () => void;
}

// One per shell, active only while `active` (inside the desktop application).
export function useRuntimeSnapshot(active: boolean, reloadQueries: () => void): RuntimeSnapshotHandle {
  const reloadRef = useLatest(reloadQueries);
  const [state, setState] = useState<RuntimeState>({ snapshot: null, error: null, notice: null });
  const [runtime, setRuntime] = useState<RuntimeSnapshot | null>(null);

  useEffect(() => {
    if (!active) return;
    const created = new RuntimeSnapshot({ reloadQueries: () => reloadRef.current(), onChange: setState });
    setRuntime(created);
    created.start();
    return () => created.dispose();
  }, [active, reloadRef]);

  return useMemo(
    () => ({
      ...state,
      refresh: () => runtime?.refresh() ?? Promise.resolve(),
      clearError: () => runtime?.clearError(),
      clearNotice: () => runtime?.clearNotice(),
    }),
    [state, runtime],
  );
}
