// The page side of the rig's bridge: an init script that installs the host's
// shim before any script of the page runs, forwarding every call to the test
// through one exposed binding, and delivering events the test emits.
import type { Page } from "playwright-core";
import type { Backend, Call, CallKind, Envelope } from "./backend";

export const bindingName = "__launcherRigCall";
export const emitName = "__launcherRigEmit";

interface ShimOptions {
  binding: string;
  emit: string;
  desktop: boolean;
}

// Runs inside the page: no closures over test code.
function installShim({ binding, emit, desktop }: ShimOptions) {
  type Listener = { event: string; handler: (payload: unknown) => void };
  const listeners = new Map<number, Listener>();
  let nextId = 1;
  const host = window as unknown as Record<string, (request: unknown) => Promise<{ ok: boolean; value?: unknown; error?: unknown }>>;
  const send = (kind: string, name: string, args?: unknown) =>
    host[binding]!({ kind, name, args, hasArgs: args !== undefined })
      .then((envelope) => {
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      });
  // Operations travel under the host's own keys, so the call log reads as the
  // host would see it and the grants of its policy apply.
  const shim = {
    desktop: desktop ? true : undefined,
    invoke: (command: string, args?: unknown) => send("command", command, args),
    listen: (event: string, handler: (payload: unknown) => void) =>
      send("operation", "event.listen", { event }).then(() => {
        const id = nextId++;
        listeners.set(id, { event, handler });
        return id;
      }),
    unlisten: (id: number) => {
      const listener = listeners.get(id);
      listeners.delete(id);
      const keep = listener !== undefined && [...listeners.values()].some((other) => other.event === listener.event);
      return send("operation", "event.unlisten", { event: listener?.event ?? "", keep }).then(() => undefined);
    },
    isFullscreen: () => send("operation", "window.is_fullscreen"),
    setFullscreen: (fullscreen: boolean) =>
      send("operation", "window.set_fullscreen", { fullscreen: Boolean(fullscreen) }).then(() => undefined),
    setTheme: (theme: unknown) => send("operation", "window.set_theme", { theme: theme ?? null }).then(() => undefined),
    startDragging: () => send("operation", "window.start_dragging").then(() => undefined),
    pickFile: (options: unknown) => send("operation", "dialog.open", options ?? {}),
  };
  // Lets a test ask for an operation the page's shim never sends, as a
  // misbehaving page could.
  Object.defineProperty(window, "__launcherRigOperation", {
    value: (key: string, args?: unknown) => send("operation", key, args),
  });
  Object.defineProperty(window, "__launcherHost", { value: Object.freeze(shim), configurable: false, writable: false });
  Object.defineProperty(window, emit, {
    value: (event: string, payload: unknown) => {
      let delivered = 0;
      for (const listener of [...listeners.values()]) {
        if (listener.event !== event) continue;
        delivered += 1;
        listener.handler(payload);
      }
      return delivered;
    },
  });
}

interface WireRequest {
  kind: CallKind;
  name: string;
  args: Record<string, unknown> | undefined;
  hasArgs: boolean;
}

export async function installBridge(page: Page, backend: Backend, desktop: boolean): Promise<void> {
  await page.exposeFunction(bindingName, async (request: WireRequest): Promise<Envelope> => {
    const call: Call = {
      kind: request.kind,
      name: request.name,
      args: request.hasArgs ? request.args : undefined,
      at: Date.now(),
    };
    return backend.handle(call);
  });
  await page.addInitScript(installShim, { binding: bindingName, emit: emitName, desktop });
}

// Delivers an event to every listener the page holds for it; resolves with
// how many listeners got it.
export function emitInto(page: Page): (event: string, payload: unknown) => Promise<number> {
  return (event, payload) =>
    page.evaluate(
      ({ name, event: eventName, payload: value }) =>
        (window as unknown as Record<string, (event: string, payload: unknown) => number>)[name]!(eventName, value),
      { name: emitName, event, payload },
    );
}
