// The binding the front end uses to reach the desktop host. The shim is looked
// up at every call, so a page without it fails each call instead of crashing
// at load time.
import { currentShim, type HostShim, type PickFileOptions, type ThemeChoice } from "./shim";

export type { PickFileOptions, ThemeChoice, FileFilter } from "./shim";

function readMarker(): boolean {
  const shim = currentShim() as Partial<HostShim> | undefined;
  return typeof shim === "object" && shim !== null && shim.desktop === true;
}

// Read once, when the module loads: the shim is in place before any script of
// the page runs, and it never comes or goes later.
export const insideDesktopApp: boolean = readMarker();

function shim(): HostShim {
  const found = currentShim();
  if (!found) throw new Error("O aplicativo desktop não está disponível.");
  return found;
}

function call<T>(withHost: (host: HostShim) => Promise<T>): Promise<T> {
  try {
    return withHost(shim());
  } catch (error) {
    return Promise.reject(error);
  }
}

export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return call((host) => (args === undefined ? host.invoke(command) : host.invoke(command, args)) as Promise<T>);
}

export type Unlisten = () => Promise<void>;

// Resolves once the subscription stands, with the function that ends it.
export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return call(async (host) => {
    const id = await host.listen(event, (payload) => handler(payload as T));
    return () => unlisten(id);
  });
}

export function unlisten(id: number): Promise<void> {
  return call((host) => host.unlisten(id));
}

export const appWindow = {
  isFullscreen: (): Promise<boolean> => call((host) => host.isFullscreen()),
  setFullscreen: (fullscreen: boolean): Promise<void> => call((host) => host.setFullscreen(fullscreen)),
  setTheme: (theme: ThemeChoice): Promise<void> => call((host) => host.setTheme(theme)),
  startDragging: (): Promise<void> => call((host) => host.startDragging()),
};

export function pickFile(options: PickFileOptions): Promise<string | string[] | null> {
  return call((host) => host.pickFile(options));
}

// Elements carrying this attribute move the window when pressed with the
// primary button; the handler is installed once by the page.
export const dragRegionAttribute = "data-window-drag-region";

export function installDragRegions(root: Document = document): () => void {
  const onDown = (event: MouseEvent) => {
    if (event.button !== 0 || event.detail > 1) return;
    const target = event.target;
    if (!(target instanceof Element) || !target.closest(`[${dragRegionAttribute}]`)) return;
    event.preventDefault();
    appWindow.startDragging().catch(() => undefined);
  };
  root.addEventListener("mousedown", onDown);
  return () => root.removeEventListener("mousedown", onDown);
}
