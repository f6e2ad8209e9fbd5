// The shared widgets in chromium, on the gallery page built like the
// application and served under the same policy.
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { screenshotFolder } from "./common";
import { expectPlacedOn, placedPill, pillState } from "./pill";
import { browserRig, galleryFolder, type OpenOptions } from "./rig";

const rig = browserRig();

const cover = `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#3a6ea5"/><stop offset="1" stop-color="#c3423f"/></linearGradient></defs>
<rect width="256" height="256" fill="url(#g)"/><circle cx="128" cy="112" r="54" fill="#f4d35e"/></svg>`;

const openGallery = (options: OpenOptions = {}) =>
  rig.openApp({
    root: galleryFolder(),
    ready: ".gallery-content",
    extra: { "https://capas.launcher.test/capa-1.svg": { body: cover, contentType: "image/svg+xml" } },
    ...options,
  });

describe("Select in the browser", () => {
  test("opens below its button over the page, picks by key, and a click right after the key pick does not reopen", async () => {
    const app = await openGallery();
    const button = app.page.getByRole("combobox", { name: "Ordenar por" });
    await button.click();
    const list = app.page.getByRole("listbox", { name: "Ordenar por" });
    const [buttonBox, listBox] = [await button.boundingBox(), await list.boundingBox()];
    expect(listBox!.y - (buttonBox!.y + buttonBox!.height)).toBeCloseTo(8, 0);
    expect(listBox!.width).toBeGreaterThanOrEqual(180);
    expect(listBox!.x + listBox!.width).toBeCloseTo(buttonBox!.x + buttonBox!.width, 0);
    expect(await list.evaluate((element) => getComputedStyle(element).zIndex)).toBe("30");
    await app.page.keyboard.press("ArrowDown");
    await app.page.keyboard.press("ArrowDown");
    // A gamepad's accept arrives as Enter and may be followed at once by a
    // click; both are sent inside the page so no round trip delays the click.
    const { reopened, pickedBy } = await button.evaluate(async (element: HTMLElement) => {
      element.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
      const at = performance.now();
      element.click();
      await new Promise((done) => requestAnimationFrame(() => done(null)));
      return { reopened: document.querySelector('[role="listbox"]') !== null, pickedBy: at };
    });
    expect(reopened).toBe(false);
    expect(await button.getAttribute("data-value")).toBe("size-desc");
    // A click opens the list again once the pick's guard (400 ms of the
    // page's own clock) is over.
    await app.page.waitForFunction((since) => performance.now() - since > 420, pickedBy);
    await button.click();
    await expect(list.count()).resolves.toBe(1);
    expect(app.errors).toEqual([]);
  });
});

describe("TabBar pill", () => {
  test("rests on the selected tab, animates a move, and a second change cancels the first", async () => {
    const app = await openGallery();
    const resting = await pillState(app.page, "gallery-tab-general");
    expectPlacedOn(resting.transforms, resting.tab);
    expect(resting.running).toBe(0);

    // Both changes happen inside the page, one task apart, so the first move
    // is still running when the second comes, however busy the machine is.
    const seen = await app.page.evaluate(async () => {
      const bar = document.querySelector<HTMLElement>(".gooey-tabs")!;
      const pill = bar.querySelector<HTMLElement>(".tab-pill")!;
      const nextTask = () => new Promise((done) => setTimeout(done, 0));
      const read = (id: string) => {
        const barRect = bar.getBoundingClientRect();
        const tab = document.getElementById(id)!.getBoundingClientRect();
        const animations = pill.getAnimations({ subtree: true });
        return {
          tab: { x: tab.left - barRect.left - bar.clientLeft, y: tab.top - barRect.top - bar.clientTop, w: tab.width, h: tab.height },
          transforms: [...pill.querySelectorAll<HTMLElement>(":scope > span")].map((piece) => piece.style.transform),
          running: animations.filter((animation) => animation.playState === "running").length,
          durations: animations.map((animation) => Number(animation.effect?.getTiming().duration)),
        };
      };
      const from = read("gallery-tab-general");
      document.querySelector<HTMLElement>('[data-testid="gallery-tab-emulators"]')!.click();
      await nextTask();
      const first = read("gallery-tab-emulators");
      const firstAnimations = pill.getAnimations({ subtree: true });
      document.querySelector<HTMLElement>('[data-testid="gallery-tab-access"]')!.click();
      await nextTask();
      const second = read("gallery-tab-access");
      return { from, first, second, firstCancelled: firstAnimations.map((animation) => animation.playState) };
    });
    expect(seen.first.running).toBe(5);
    const distance = Math.abs(seen.first.tab.x - seen.from.tab.x);
    for (const duration of seen.first.durations) expect(duration).toBeCloseTo(480 + Math.min(200, 0.3 * distance), 6);
    // The resting pose is already on the new tab; the animation runs over it.
    expectPlacedOn(seen.first.transforms, seen.first.tab);

    expect(seen.firstCancelled).toEqual(["idle", "idle", "idle", "idle", "idle"]);
    expect(seen.second.running).toBe(5);
    const back = Math.abs(seen.second.tab.x - seen.first.tab.x);
    for (const duration of seen.second.durations) expect(duration).toBeCloseTo(480 + Math.min(200, 0.3 * back), 6);
    expectPlacedOn(seen.second.transforms, seen.second.tab);

    await app.page.waitForFunction(() => document.querySelector(".tab-pill")!.getAnimations({ subtree: true }).length === 0);
    expect(await app.page.getByTestId("gallery-tab-access").getAttribute("aria-selected")).toBe("true");
  });

  test("with reduced motion the pill moves at once", async () => {
    const app = await openGallery({ reducedMotion: "reduce" });
    await app.page.getByTestId("gallery-tab-updates").click();
    const state = await placedPill(app.page, "gallery-tab-updates");
    expect(state.running).toBe(0);
  });

  test("a change of the bar's size places the pill again", async () => {
    const app = await openGallery({ viewport: { width: 1440, height: 900 } });
    await app.page.getByTestId("gallery-tab-emulators").click();
    await app.page.waitForFunction(() => document.querySelector(".tab-pill")!.getAnimations({ subtree: true }).length === 0);
    const wide = await pillState(app.page, "gallery-tab-emulators");
    // At this width the bar wraps and the tab starts the second row.
    await app.page.setViewportSize({ width: 600, height: 900 });
    const narrow = await placedPill(app.page, "gallery-tab-emulators");
    expect(narrow.tab).not.toEqual(wide.tab);
    expect(narrow.running).toBe(0);
  });
});

describe("covers under the page's policy", () => {
  test("an HTTPS cover loads and settles; a failing one shows generated art; a plain-HTTP one never goes out", async () => {
    const app = await openGallery();
    const settled = app.page.locator(".game-art.has-cover.settled img");
    await settled.waitFor();
    expect(await settled.getAttribute("src")).toBe("https://capas.launcher.test/capa-1.svg");
    expect(app.site.aborted).toContain("https://capas.launcher.test/ausente.png");
    const failed = app.page.locator(".gallery-card", { hasText: "Capa que falha" });
    await failed.locator("[data-testid='generated-art']").waitFor();

    // A plain-HTTP cover never goes out as plain HTTP: chromium upgrades it
    // or the policy refuses it; either way no plain request reaches the network.
    await app.page.evaluate(() => {
      const image = document.createElement("img");
      image.src = "http://capas.launcher.test/capa-1.svg?plain";
      image.id = "plain";
      document.body.append(image);
    });
    await app.page.waitForFunction(() => (document.getElementById("plain") as HTMLImageElement).complete);
    expect([...app.site.served, ...app.site.aborted].filter((address) => address.startsWith("http:"))).toEqual([]);
  });
});

describe("the page's policy", () => {
  test("no inline script runs, inline styles apply, the page's own networking is refused", async () => {
    const app = await openGallery();
    expect(app.policy).toMatch(/^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src/);
    const outcome = await app.page.evaluate(async () => {
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.body.append(script);
      const styled = document.createElement("div");
      styled.setAttribute("style", "width: 123px");
      document.body.append(styled);
      let fetched: string;
      try {
        await fetch("https://capas.launcher.test/capa-1.svg");
        fetched = "yes";
      } catch {
        fetched = "refused";
      }
      return {
        inline: (window as unknown as { __inlineRan?: boolean }).__inlineRan ?? false,
        width: styled.getBoundingClientRect().width,
        fetched,
      };
    });
    expect(outcome).toEqual({ inline: false, width: 123, fetched: "refused" });
  });
});

describe("dialog", () => {
  test("a Radix dialog is a dialog in the open state, Escape closes it and the focus returns", async () => {
    const app = await openGallery();
    const trigger = app.page.getByTestId("open-dialog");
    await trigger.click();
    const dialog = app.page.locator('[role="dialog"][data-state="open"]');
    await dialog.waitFor();
    expect(await dialog.getAttribute("class")).toBe("confirm-dialog");
    expect(await app.page.evaluate(() => getComputedStyle(document.querySelector(".dialog-overlay")!).zIndex)).toBe("20");
    await app.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    // The dialog hands the focus back as it unmounts, which can land a frame later.
    await app.page.waitForFunction(() => document.activeElement === document.querySelector('[data-testid="open-dialog"]'));
  });
});

describe("the design in both themes", () => {
  test.each(["dark", "light"] as const)("gallery screenshot, %s", async (theme) => {
    const folder = screenshotFolder();
    const app = await openGallery({ path: `/?theme=${theme}`, reducedMotion: "reduce", viewport: { width: 1280, height: 900 } });
    await app.page.locator(".game-art.has-cover.settled").waitFor();
    expect(await app.page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe(theme);
    if (folder) {
      // The main area scrolls inside a window-high shell: a window as high
      // as its content shows every section in one picture.
      const height = await app.page.evaluate(() => document.querySelector(".main-library")!.scrollHeight);
      await app.page.setViewportSize({ width: 1280, height: height + 10 });
      await app.page.screenshot({ path: join(folder, `gallery-${theme}.png`) });
      for (const section of ["controls", "buttons"]) {
        await app.page.getByTestId(`gallery-${section}`).screenshot({ path: join(folder, `gallery-${theme}-${section}.png`) });
      }
      await app.page.setViewportSize({ width: 1280, height: 900 });
      await app.page.getByTestId("gallery-controls").evaluate((section) => section.scrollIntoView({ block: "start" }));
      await app.page.getByRole("combobox", { name: "Ordenar por" }).click();
      await app.page.screenshot({ path: join(folder, `gallery-${theme}-select.png`) });
      await app.page.keyboard.press("Escape");
      await app.page.getByTestId("open-dialog").click();
      await app.page.locator('[role="dialog"][data-state="open"]').waitFor();
      await app.page.screenshot({ path: join(folder, `gallery-${theme}-dialog.png`) });
    }
    expect(app.errors).toEqual([]);
  });
});
