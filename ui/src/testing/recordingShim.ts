// A shim that records every call and answers from a table, for unit tests of
// code that talks to the host. `desktop: false` leaves out the marker, as a
// page outside the desktop application would see it.
import type { HostShim } from "../host/shim";

export interface RecordedCall {
  command: string;
  args: Record<string, unknown> | undefined;
  argumentCount: number;
}

export type Answer = (args: Record<string, unknown> | undefined) => unknown;

export function recordingShim(answers: Record<string, Answer> = {}, { desktop = true } = {}) {
  const calls: RecordedCall[] = [];
  const operations: { name: string; args: unknown[] }[] = [];
  const listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  let nextId = 1;
  const shim: HostShim = {
    desktop: true,
    invoke(command: string, ...rest: [Record<string, unknown>?]) {
      calls.push({ command, args: rest[0], argumentCount: rest.length });
      const answer = answers[command];
      try {
        return Promise.resolve(answer ? answer(rest[0]) : null);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    async listen(event, handler) {
      operations.push({ name: "listen", args: [event] });
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    async unlisten(id) {
      operations.push({ name: "unlisten", args: [id] });
      listeners.delete(id);
    },
    async isFullscreen() {
      operations.push({ name: "isFullscreen", args: [] });
      return false;
    },
    async setFullscreen(fullscreen) {
      operations.push({ name: "setFullscreen", args: [fullscreen] });
    },
    async setTheme(theme) {
      operations.push({ name: "setTheme", args: [theme] });
    },
    async startDragging() {
      operations.push({ name: "startDragging", args: [] });
    },
    async pickFile(options) {
      operations.push({ name: "pickFile", args: [options] });
      return null;
    },
  };
  if (!desktop) (shim as { desktop: unknown }).desktop = undefined;
  const emit = (event: string, payload: unknown) => {
    for (const listener of listeners.values()) if (listener.event === event) listener.handler(payload);
  };
  return { shim, calls, operations, listeners, emit };
}

export function installShim(shim: HostShim) {
  window.__launcherHost = shim;
}

export type RecordingShim = ReturnType<typeof recordingShim>;

// A recording shim made and installed as the page's host in one step.
export function installRecordingShim(answers: Record<string, Answer> = {}): RecordingShim {
  const recording = recordingShim(answers);
  installShim(recording.shim);
  return recording;
}
