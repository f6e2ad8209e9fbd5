// The object the desktop host injects into the page before any script of ours
// runs (a user script at document start, top frame only). It is the page's one
// way to the native side; everything else in the front end goes through the
// binding in `bridge.ts`, never through this object directly.
//
// Answers: a command resolves with its JSON result, or rejects with the
// command's error object `{code, message}`; a malformed invocation or a
// refused operation rejects with a text. Event payloads arrive as the JSON
// value the native side emitted.

export type ThemeChoice = "light" | "dark" | null;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface PickFileOptions {
  title?: string;
  filters?: FileFilter[];
  multiple?: boolean;
}

export interface HostShim {
  // The marker that the page runs inside the desktop application.
  readonly desktop: true;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // Resolves with an id for `unlisten` once the subscription stands.
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(id: number): Promise<void>;
  isFullscreen(): Promise<boolean>;
  setFullscreen(fullscreen: boolean): Promise<void>;
  // null follows the system's appearance again.
  setTheme(theme: ThemeChoice): Promise<void>;
  startDragging(): Promise<void>;
  // null when the user cancels the picker.
  pickFile(options: PickFileOptions): Promise<string | string[] | null>;
}

declare global {
  interface Window {
    __launcherHost?: HostShim;
  }
}

export function currentShim(): HostShim | undefined {
  return typeof window === "undefined" ? undefined : window.__launcherHost;
}
