import { render } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { installShim, recordingShim } from "./testing/recordingShim";

async function renderApp() {
  vi.resetModules();
  const { App } = await import("./App");
  return render(<App />);
}

describe("App", () => {
  test("outside the desktop application only the standalone message shows and nothing is invoked", async () => {
    // The page's timers are the test's, so all of them can be run out below.
    vi.useFakeTimers();
    const host = recordingShim({}, { desktop: false });
    installShim(host.shim);
    const { container } = await renderApp();
    expect(container.children).toHaveLength(1);
    const message = container.firstElementChild!;
    expect(message.className).toBe("standalone-message");
    expect(message.querySelector("h1")?.textContent).toBe("Abra o aplicativo Launcher.");
    expect(message.querySelector("p")?.textContent).toBe(
      "A biblioteca local e os favoritos estão disponíveis no aplicativo desktop.",
    );
    // Every timer the page set has run, so no call of its is still to come.
    await vi.runAllTimersAsync();
    expect(host.calls).toEqual([]);
    expect(host.operations).toEqual([]);
  });

  test("inside it the window frame shows", async () => {
    const state = { revision: null, syncedAt: null, total: 0 };
    installShim(
      recordingShim({
        catalog_query: () => ({ totalBytes: 0, items: [], total: 0, page: 1, pageSize: 48 }),
        catalog_state: () => state,
        catalog_consoles: () => [],
        catalog_sync: () => ({ changed: false, state }),
        update_state: () => ({ currentVersion: "0.1.0" }),
        download_list: () => ({ jobs: [], concurrency: 2, sessions: [] }),
      }).shim,
    );
    const { container } = await renderApp();
    expect(container.querySelector(".standalone-message")).toBeNull();
    expect(container.querySelector(".launcher-window > .launcher-shell > .app-rail")).not.toBeNull();
  });
});
