// The rig's fake bridge, seen from the page: later suites lean on its call
// log, held replies, failures and events, so they are checked here once.
import { describe, expect, test } from "vitest";
import { browserRig, fail, rejectWith } from "./rig";

const rig = browserRig();

// The page outside the desktop application calls nothing by itself, so the
// call log holds only what each test sends; the shim still forwards every call.
const quietPage = { desktop: false, ready: ".standalone-message" } as const;

type PageHost = {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(id: number): Promise<void>;
};

describe("the fake bridge", () => {
  test("answers from the scenario, logs each call with or without an argument object, and keeps unknown commands", async () => {
    const app = await rig.openApp({
      ...quietPage,
      commands: { update_state: { value: { currentVersion: "0.1.0" } }, favorite_set: (args) => ({ echoed: args }) },
    });
    const outcome = await app.page.evaluate(async () => {
      const host = (window as unknown as { __launcherHost: PageHost }).__launcherHost;
      const settle = (promise: Promise<unknown>) =>
        promise.then(
          (value) => ({ value }),
          (error: unknown) => ({ error }),
        );
      return Promise.all([
        settle(host.invoke("update_state")),
        settle(host.invoke("favorite_set", { id: "g-1", favorite: true })),
        settle(host.invoke("catalog_nada", {})),
      ]);
    });
    expect(outcome).toEqual([
      { value: { currentVersion: "0.1.0" } },
      { value: { echoed: { id: "g-1", favorite: true } } },
      { error: "unknown command" },
    ]);
    expect(app.backend.commandCalls("update_state").map((call) => call.args)).toEqual([undefined]);
    expect(app.backend.commandCalls("favorite_set").map((call) => call.args)).toEqual([{ id: "g-1", favorite: true }]);
    expect(app.backend.unhandled.map((call) => call.name)).toEqual(["catalog_nada"]);
  });

  test("a held reply keeps the page waiting until the test settles it; failures reject as the host does", async () => {
    const app = await rig.openApp(quietPage);
    const held = app.backend.hold("catalog_sync");
    app.backend.on("access_connect", () => {
      throw fail("INVALID_ACCESS_TOKEN", "Token de acesso inválido.");
    });
    app.backend.on("catalog_state", () => {
      throw rejectWith("invalid args `id` for command `catalog_state`");
    });
    await app.page.evaluate(() => {
      const host = (window as unknown as { __launcherHost: PageHost }).__launcherHost;
      const record = window as unknown as Record<string, unknown>;
      record.syncOutcome = "pendente";
      host.invoke("catalog_sync").then((value) => (record.syncOutcome = value));
    });
    await app.backend.waitForCall("catalog_sync");
    expect(await app.page.evaluate(() => (window as unknown as Record<string, unknown>).syncOutcome)).toBe("pendente");
    held.resolve({ state: { revision: 7 } });
    await app.page.waitForFunction(() => (window as unknown as Record<string, unknown>).syncOutcome !== "pendente");
    expect(await app.page.evaluate(() => (window as unknown as Record<string, unknown>).syncOutcome)).toEqual({
      state: { revision: 7 },
    });

    const failures = await app.page.evaluate(async () => {
      const host = (window as unknown as { __launcherHost: PageHost }).__launcherHost;
      const reason = (promise: Promise<unknown>) => promise.then(() => "resolvido", (error: unknown) => error);
      return [await reason(host.invoke("access_connect", { token: "x" })), await reason(host.invoke("catalog_state"))];
    });
    expect(failures).toEqual([
      { code: "INVALID_ACCESS_TOKEN", message: "Token de acesso inválido." },
      "invalid args `id` for command `catalog_state`",
    ]);
  });

  test("emit reaches the listeners of that event until they unlisten", async () => {
    const app = await rig.openApp(quietPage);
    await app.page.evaluate(async () => {
      const host = (window as unknown as { __launcherHost: PageHost }).__launcherHost;
      const record = window as unknown as Record<string, unknown>;
      const seen: unknown[] = [];
      record.seen = seen;
      record.listenId = await host.listen("library-changed", (payload) => seen.push(payload));
    });
    expect(await app.emit("library-changed", { revision: 8 })).toBe(1);
    expect(await app.emit("session-changed", { id: "s-1" })).toBe(0);
    await app.page.evaluate(async () => {
      const record = window as unknown as Record<string, unknown>;
      await (window as unknown as { __launcherHost: PageHost }).__launcherHost.unlisten(record.listenId as number);
    });
    expect(await app.emit("library-changed", { revision: 9 })).toBe(0);
    expect(await app.page.evaluate(() => (window as unknown as Record<string, unknown>).seen)).toEqual([{ revision: 8 }]);
    expect(app.backend.operationCalls().map((call) => [call.name, call.args])).toEqual([
      ["event.listen", { event: "library-changed" }],
      ["event.unlisten", { event: "library-changed", keep: false }],
    ]);
  });

  test("window operations go by the host's keys; one the host's policy does not grant is refused", async () => {
    const app = await rig.openApp(quietPage);
    const outcome = await app.page.evaluate(async () => {
      const host = (window as unknown as { __launcherHost: { setFullscreen(on: boolean): Promise<void>; isFullscreen(): Promise<boolean> } })
        .__launcherHost;
      const raw = (window as unknown as { __launcherRigOperation(key: string, args?: unknown): Promise<unknown> })
        .__launcherRigOperation;
      await host.setFullscreen(true);
      const fullscreen = await host.isFullscreen();
      const refused = await raw("window.close").then(
        () => "aceito",
        (error: unknown) => error,
      );
      return { fullscreen, refused };
    });
    expect(outcome).toEqual({ fullscreen: true, refused: "operation not allowed" });
    expect(app.backend.operationCalls().map((call) => call.name)).toEqual([
      "window.set_fullscreen",
      "window.is_fullscreen",
      "window.close",
    ]);
  });
});
