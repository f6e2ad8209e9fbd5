// The page's entry script: what it sets up before the first frame. No `root`
// element is in the document, so nothing renders and no command runs.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installShim, recordingShim, type RecordingShim } from "./testing/recordingShim";

async function loadPage() {
  vi.resetModules();
  await import("./main");
}

const dragged = (host: RecordingShim) => host.operations.filter((operation) => operation.name === "startDragging").length;

function pressStrip() {
  const strip = document.createElement("div");
  strip.setAttribute("data-window-drag-region", "");
  document.body.append(strip);
  strip.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1 }));
  strip.remove();
}

describe("the page's start", () => {
  // Each load installs its listeners on the one document; they go with the
  // test, so a later test sees only its own page's.
  let added: Parameters<Document["addEventListener"]>[] = [];
  beforeEach(() => {
    const add = document.addEventListener.bind(document);
    vi.spyOn(document, "addEventListener").mockImplementation((...args: Parameters<Document["addEventListener"]>) => {
      added.push(args);
      add(...args);
    });
  });
  afterEach(() => {
    vi.restoreAllMocks();
    for (const [type, listener, options] of added) document.removeEventListener(type, listener, options);
    added = [];
    document.body.replaceChildren();
  });

  test("inside the desktop application a press on the title-bar strip moves the window, once per press", async () => {
    const host = recordingShim();
    installShim(host.shim);
    await loadPage();
    pressStrip();
    await Promise.resolve();
    expect(dragged(host)).toBe(1);
    expect(host.calls).toEqual([]);
  });

  test("outside it nothing is asked of the host", async () => {
    const host = recordingShim({}, { desktop: false });
    installShim(host.shim);
    await loadPage();
    pressStrip();
    await Promise.resolve();
    expect(dragged(host)).toBe(0);
  });
});
