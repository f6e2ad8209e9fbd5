import { describe, expect, test } from "vitest";
import { shoot } from "./common";
import { FakeLibrary, makeGames } from "./fakeLibrary";
import { browserRig } from "./rig";

const rig = browserRig();

describe("the built application under the host's policy", () => {
  test("outside the desktop application only the standalone message renders and nothing is invoked", async () => {
    const app = await rig.openApp({ desktop: false });
    const root = app.page.locator("#root");
    await expect(root.locator(":scope > *").count()).resolves.toBe(1);
    await expect(root.locator(":scope > .standalone-message h1").textContent()).resolves.toBe("Abra o aplicativo Launcher.");
    await shoot(app.page, "standalone");
    // That nothing is invoked is shown by nothing coming for a while: no
    // state of the page marks a call it never makes.
    await app.page.waitForTimeout(100);
    expect(app.backend.calls).toEqual([]);
    expect(app.errors).toEqual([]);
  });

  test("inside it the frame renders, with no error and no request leaving the page", async () => {
    const library = new FakeLibrary(makeGames(3));
    const app = await rig.openApp({ commands: library.scenario(), ready: ".game-card" });
    expect(await app.page.locator(".app-rail").count()).toBe(1);
    expect(app.errors).toEqual([]);
    expect(app.site.aborted).toEqual([]);
    expect(app.backend.unhandled).toEqual([]);
  });
});
