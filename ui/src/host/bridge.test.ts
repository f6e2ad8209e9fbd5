import { beforeEach, describe, expect, test, vi } from "vitest";
import { installShim, recordingShim } from "../testing/recordingShim";

async function loadBridge() {
  vi.resetModules();
  return import("./bridge");
}

describe("the host binding", () => {
  beforeEach(() => {
    delete window.__launcherHost;
  });

  test("the desktop marker is read once, when the module loads", async () => {
    expect((await loadBridge()).insideDesktopApp).toBe(false);
    installShim(recordingShim({}, { desktop: false }).shim);
    expect((await loadBridge()).insideDesktopApp).toBe(false);
    const host = recordingShim();
    installShim(host.shim);
    const bridge = await loadBridge();
    expect(bridge.insideDesktopApp).toBe(true);
    delete window.__launcherHost;
    expect(bridge.insideDesktopApp).toBe(true);
  });

  test("invoke passes the name and the argument object unchanged; none when there is none", async () => {
    const host = recordingShim({ catalog_game: (args) => ({ id: args?.id }) });
    installShim(host.shim);
    const { invoke } = await loadBridge();
    await expect(invoke("catalog_game", { id: "g1" })).resolves.toEqual({ id: "g1" });
    await invoke("catalog_state");
    expect(host.calls).toEqual([
      { command: "catalog_game", args: { id: "g1" }, argumentCount: 1 },
      { command: "catalog_state", args: undefined, argumentCount: 0 },
    ]);
  });

  test("a rejection reaches the caller as the host gave it", async () => {
    const failure = { code: "ACCESS_DENIED", message: "Acesso negado." };
    installShim(
      recordingShim({
        access_state: () => {
          throw failure;
        },
      }).shim,
    );
    const { invoke } = await loadBridge();
    await expect(invoke("access_state")).rejects.toBe(failure);
  });

  test("without the host every call rejects and nothing throws", async () => {
    const bridge = await loadBridge();
    await expect(bridge.invoke("download_list")).rejects.toThrow("O aplicativo desktop não está disponível.");
    await expect(bridge.listen("library-changed", () => undefined)).rejects.toBeInstanceOf(Error);
    await expect(bridge.appWindow.isFullscreen()).rejects.toBeInstanceOf(Error);
  });

  test("listen resolves once the subscription stands with the function that ends it", async () => {
    const host = recordingShim();
    installShim(host.shim);
    const { listen } = await loadBridge();
    const seen: unknown[] = [];
    const stop = await listen<{ type: string }>("download-progress", (payload) => seen.push(payload));
    host.emit("download-progress", { type: "progress" });
    host.emit("session-changed", { type: "ended" });
    expect(seen).toEqual([{ type: "progress" }]);
    await stop();
    host.emit("download-progress", { type: "progress" });
    expect(seen).toHaveLength(1);
    expect(host.operations.map((operation) => operation.name)).toEqual(["listen", "unlisten"]);
  });

  test("window operations and the picker go to the host", async () => {
    const host = recordingShim();
    installShim(host.shim);
    const { appWindow, pickFile } = await loadBridge();
    await appWindow.isFullscreen();
    await appWindow.setFullscreen(true);
    await appWindow.setTheme(null);
    await appWindow.startDragging();
    await expect(pickFile({ title: "Escolher arquivo", filters: [{ name: "BIOS", extensions: ["bin"] }] })).resolves.toBeNull();
    expect(host.operations).toEqual([
      { name: "isFullscreen", args: [] },
      { name: "setFullscreen", args: [true] },
      { name: "setTheme", args: [null] },
      { name: "startDragging", args: [] },
      { name: "pickFile", args: [{ title: "Escolher arquivo", filters: [{ name: "BIOS", extensions: ["bin"] }] }] },
    ]);
  });

  test("pressing a drag region with the primary button moves the window", async () => {
    const host = recordingShim();
    installShim(host.shim);
    const { installDragRegions, dragRegionAttribute } = await loadBridge();
    const strip = document.createElement("div");
    strip.setAttribute(dragRegionAttribute, "");
    const inner = document.createElement("span");
    strip.append(inner);
    const other = document.createElement("div");
    document.body.append(strip, other);
    const remove = installDragRegions();
    inner.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
    strip.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 2, detail: 1 }));
    other.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
    remove();
    strip.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
    await Promise.resolve();
    expect(host.operations).toEqual([{ name: "startDragging", args: [] }]);
    strip.remove();
    other.remove();
  });
});
