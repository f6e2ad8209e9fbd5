// What answers the page's bridge in the browser rig. A backend receives every
// command and every framework operation the page asks for and answers with
// the host's envelope; it may push events into the page through `emit`.
//
// Two kinds plug in here: ScenarioBackend (tables of handlers written by the
// test) and, for tests against the real native side, a backend that forwards
// to the command harness (see harness.ts).
import { held } from "../../src/testing/held";

export type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

export type CallKind = "command" | "operation";

export interface Call {
  kind: CallKind;
  name: string;
  // undefined when the page sent no argument object.
  args: Record<string, unknown> | undefined;
  at: number;
}

export type Emit = (event: string, payload: unknown) => Promise<number>;

export interface Backend {
  handle(call: Call): Promise<Envelope>;
  // Called once the page is open, so the backend can push events.
  attach?(emit: Emit): void;
  close?(): Promise<void>;
}

// A command failure as the native side sends it: the page's bridge rejects
// with `{code, message}`.
export class CommandFailure {
  constructor(
    readonly code: string,
    readonly message: string,
  ) {}
}

// A rejection with a bare text, as the framework gives for a malformed
// invocation or a refused operation.
export class Rejection {
  constructor(readonly text: string) {}
}

export const fail = (code: string, message: string) => new CommandFailure(code, message);
export const rejectWith = (text: string) => new Rejection(text);

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: CommandFailure | Rejection): void;
  settled: boolean;
}

export function deferred<T = unknown>(): Deferred<T> {
  const answer = held<T>();
  const handle: Deferred<T> = {
    promise: answer.promise,
    settled: false,
    resolve(value) {
      handle.settled = true;
      answer.resolve(value);
    },
    reject(reason) {
      handle.settled = true;
      answer.reject(reason);
    },
  };
  return handle;
}

// A handler answers one call: return (or resolve with) the value, throw (or
// reject with) a CommandFailure or a Rejection.
export type Handler = (args: Record<string, unknown> | undefined, call: Call) => unknown;

export type Scenario = Record<string, Handler | { value: unknown }>;

export function toEnvelope(outcome: { value: unknown } | { reason: unknown }): Envelope {
  if ("value" in outcome) return { ok: true, value: outcome.value === undefined ? null : outcome.value };
  const { reason } = outcome;
  if (reason instanceof CommandFailure) return { ok: false, error: { code: reason.code, message: reason.message } };
  if (reason instanceof Rejection) return { ok: false, error: reason.text };
  return { ok: false, error: `rig: handler failed: ${reason instanceof Error ? reason.message : String(reason)}` };
}

// The host's answer to an operation its policy does not grant the window.
export const operationRefused = "operation not allowed";
// The router's answer to a command name it has no row for.
export const unknownCommand = "unknown command";

const operationDefaults = (state: { fullscreen: boolean }): Scenario => ({
  "event.listen": () => null,
  "event.unlisten": () => null,
  "window.is_fullscreen": () => state.fullscreen,
  "window.set_fullscreen": (args) => {
    state.fullscreen = Boolean(args?.fullscreen);
    return null;
  },
  "window.set_theme": () => null,
  "window.start_dragging": () => null,
  "dialog.open": () => null,
});

// Answers from tables the test writes. Unknown commands get the router's
// rejection text and are kept in `unhandled`, so a test can insist on none;
// an operation outside the granted ones is refused as the host refuses it.
export class ScenarioBackend implements Backend {
  readonly calls: Call[] = [];
  readonly unhandled: Call[] = [];
  readonly window = { fullscreen: false };
  private readonly commands: Map<string, Handler>;
  private readonly operations: Map<string, Handler>;
  private readonly held = new Map<string, Deferred[]>();
  private readonly waiters: { match: (call: Call) => boolean; resolve: (call: Call) => void }[] = [];

  private readonly granted: ReadonlySet<string> | undefined;

  // `granted`: the operation keys the host's policy grants; all when absent.
  constructor(commands: Scenario = {}, operations: Scenario = {}, granted?: readonly string[]) {
    this.granted = granted ? new Set(granted) : undefined;
    this.commands = new Map(Object.entries(commands).map(([name, entry]) => [name, asHandler(entry)]));
    this.operations = new Map(
      Object.entries({ ...operationDefaults(this.window), ...operations }).map(([name, entry]) => [name, asHandler(entry)]),
    );
  }

  // Replaces or adds handlers while the page runs.
  on(name: string, entry: Handler | { value: unknown }): this {
    this.commands.set(name, asHandler(entry));
    return this;
  }

  onOperation(name: string, entry: Handler | { value: unknown }): this {
    this.operations.set(name, asHandler(entry));
    return this;
  }

  // The next call of `name` waits for the returned deferred instead of its
  // handler; several holds queue up in order.
  hold<T = unknown>(name: string): Deferred<T> {
    const pending = deferred<T>();
    const queue = this.held.get(name) ?? [];
    queue.push(pending as Deferred);
    this.held.set(name, queue);
    return pending;
  }

  commandCalls(name?: string): Call[] {
    return this.calls.filter((call) => call.kind === "command" && (name === undefined || call.name === name));
  }

  operationCalls(name?: string): Call[] {
    return this.calls.filter((call) => call.kind === "operation" && (name === undefined || call.name === name));
  }

  // Resolves when the call count of `name` reaches `count` (the nth call).
  waitForCall(name: string, count = 1, kind: CallKind = "command"): Promise<Call> {
    const seen = this.calls.filter((call) => call.kind === kind && call.name === name);
    if (seen.length >= count) return Promise.resolve(seen[count - 1]!);
    let remaining = count - seen.length;
    return new Promise((resolve) => {
      this.waiters.push({
        match: (call) => call.kind === kind && call.name === name && --remaining === 0,
        resolve,
      });
    });
  }

  // Logs a call answered elsewhere (by the harness) as if it came here.
  record(call: Call): void {
    this.calls.push(call);
    for (let index = this.waiters.length - 1; index >= 0; index--) {
      const waiter = this.waiters[index]!;
      if (waiter.match(call)) {
        this.waiters.splice(index, 1);
        waiter.resolve(call);
      }
    }
  }

  async handle(call: Call): Promise<Envelope> {
    this.record(call);
    if (call.kind === "operation" && this.granted && !this.granted.has(call.name)) {
      return toEnvelope({ reason: new Rejection(operationRefused) });
    }
    const queue = call.kind === "command" ? this.held.get(call.name) : undefined;
    const pending = queue?.shift();
    const handler = (call.kind === "command" ? this.commands : this.operations).get(call.name);
    if (!pending && !handler) {
      this.unhandled.push(call);
      return { ok: false, error: unknownCommand };
    }
    try {
      const value = pending ? await pending.promise : await handler!(call.args, call);
      return toEnvelope({ value });
    } catch (reason) {
      return toEnvelope({ reason });
    }
  }
}

function asHandler(entry: Handler | { value: unknown }): Handler {
  return typeof entry === "function" ? entry : () => structuredClone(entry.value);
}
