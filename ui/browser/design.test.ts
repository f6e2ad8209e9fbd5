// The style sheet in chromium: window bands, themes, motion and focus, read
// from computed styles of the built application and the widget gallery.
import { describe, expect, test } from "vitest";
import { FakeLibrary, makeGames } from "./fakeLibrary";
import { browserRig, galleryFolder } from "./rig";

const rig = browserRig();

const px = (value: string) => value.split(" ").map((part) => Number.parseFloat(part));

describe("window bands", () => {
  test("rail, sidebar, grids and content padding at each band edge", async () => {
    const app = await rig.openApp({ ready: ".launcher-shell" });
    await app.page.evaluate(() => {
      const stage = document.querySelector(".view-stage")!;
      const content = document.createElement("div");
      content.className = "library-content";
      for (const className of ["game-grid", "game-grid compact", "continue-list"]) {
        const grid = document.createElement("div");
        grid.className = className;
        for (let index = 0; index < 12; index++) grid.append(document.createElement("div"));
        content.append(grid);
      }
      stage.append(content);
    });
    const cases = [
      { width: 800, rail: 50, sidebar: 195, grid: 3, compact: 4, shelf: 2, padding: "20px 16px" },
      { width: 801, rail: 56, sidebar: 230, grid: 4, compact: 6, shelf: 2, padding: "24px" },
      { width: 1200, rail: 56, sidebar: 230, grid: 4, compact: 6, shelf: 2, padding: "24px" },
      { width: 1201, rail: 64, sidebar: 264, grid: 6, compact: 8, shelf: 4, padding: "29px 32px 20px" },
      { width: 1699, rail: 64, sidebar: 264, grid: 6, compact: 8, shelf: 4, padding: "29px 32px 20px" },
      { width: 1700, rail: 68, sidebar: 310, grid: 7, compact: 10, shelf: 4, padding: "38px 48px 24px" },
    ];
    for (const expected of cases) {
      await app.page.setViewportSize({ width: expected.width, height: 800 });
      const seen = await app.page.evaluate(() => {
        const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
        const tracks = (selector: string) => style(selector).gridTemplateColumns.split(" ").length;
        return {
          shell: style(".launcher-shell").gridTemplateColumns,
          grid: tracks(".game-grid:not(.compact)"),
          compact: tracks(".game-grid.compact"),
          shelf: tracks(".continue-list"),
          padding: style(".library-content").padding,
        };
      });
      const [rail, sidebar, rest] = px(seen.shell);
      expect({ width: expected.width, rail, sidebar, rest }).toEqual({
        width: expected.width,
        rail: expected.rail,
        sidebar: expected.sidebar,
        rest: expected.width - 5 - expected.rail - expected.sidebar,
      });
      expect({ width: expected.width, grid: seen.grid, compact: seen.compact, shelf: seen.shelf, padding: seen.padding }).toEqual({
        width: expected.width,
        grid: expected.grid,
        compact: expected.compact,
        shelf: expected.shelf,
        padding: expected.padding,
      });
    }
  });

  // Below the column widths, each band changes a few components as well.
  test("the further changes of the bands up to 1200 and up to 800", async () => {
    const library = new FakeLibrary(makeGames(4));
    const app = await rig.openApp({ commands: library.scenario(), ready: ".game-card" });
    await app.page.locator(".collection-count").waitFor();
    await app.page.evaluate(() => {
      const stage = document.querySelector(".view-stage")!;
      const row = document.createElement("div");
      row.className = "game-row";
      const open = document.createElement("button");
      open.className = "game-open";
      for (const className of ["game-art", "row-title", "row-size", "row-status", "row-played"]) {
        const cell = document.createElement("span");
        cell.className = className;
        cell.textContent = "x";
        open.append(cell);
      }
      row.append(open);
      const dialog = document.createElement("div");
      dialog.className = "game-dialog";
      stage.append(row, dialog);
    });
    const wide = {
      sidebar: "18px 14px",
      topbar: "0px 32px",
      sortLabel: "block",
      rowTracks: 5,
      stacked: false,
      brand: "8px 10px 18px",
      count: "block",
      syncText: "block",
      dialog: "240px 30px 36px",
      toolbarWrap: "nowrap",
      sortHeight: "34px",
    };
    const upTo1200 = { ...wide, sidebar: "12px 9px", topbar: "0px 24px", sortLabel: "none", rowTracks: 4, stacked: true };
    const upTo800 = {
      ...upTo1200,
      topbar: "0px 16px",
      brand: "8px",
      count: "none",
      syncText: "none",
      dialog: "180px 24px 28px",
      toolbarWrap: "wrap",
      sortHeight: "40px",
    };
    for (const [width, expected] of [
      [1201, wide],
      [1200, upTo1200],
      [801, upTo1200],
      [800, upTo800],
    ] as const) {
      await app.page.setViewportSize({ width, height: 800 });
      const seen = await app.page.evaluate(() => {
        const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
        // Status over last-played in one column, or side by side.
        const stacked = () => {
          const status = document.querySelector(".game-row .row-status")!.getBoundingClientRect();
          const played = document.querySelector(".game-row .row-played")!.getBoundingClientRect();
          return played.left === status.left && played.top > status.top;
        };
        const dialog = style(".game-dialog");
        return {
          sidebar: style(".sidebar").padding,
          topbar: style(".topbar").padding,
          sortLabel: style(".sort-field > span").display,
          rowTracks: style(".game-row .game-open").gridTemplateColumns.split(" ").length,
          stacked: stacked(),
          brand: style(".brand").padding,
          count: style(".collection-count").display,
          syncText: style(".sync-area > span").display,
          dialog: `${dialog.gridTemplateColumns.split(" ")[0]} ${dialog.columnGap} ${dialog.padding}`,
          toolbarWrap: style(".toolbar").flexWrap,
          sortHeight: style(".sort-field .select-button").minHeight,
        };
      });
      expect({ width, ...seen }).toEqual({ width, ...expected });
    }
  });

  test("without the sidebar two columns; the title-bar strip sets its height and the shell's top padding", async () => {
    const app = await rig.openApp({ ready: ".launcher-shell", viewport: { width: 1300, height: 800 } });
    const read = () =>
      app.page.evaluate(() => ({
        columns: getComputedStyle(document.querySelector(".launcher-shell")!).gridTemplateColumns,
        paddingTop: getComputedStyle(document.querySelector(".launcher-shell")!).paddingTop,
        shellHeight: document.querySelector(".launcher-shell")!.getBoundingClientRect().height,
      }));
    expect(await read()).toEqual({ columns: "64px 264px 967px", paddingTop: "5px", shellHeight: 800 });
    await app.page.evaluate(() => {
      document.querySelector(".launcher-shell")!.classList.add("without-sidebar");
      document.querySelector(".sidebar")!.remove();
      const frame = document.querySelector(".launcher-window")!;
      frame.classList.add("has-titlebar");
      const strip = document.createElement("div");
      strip.className = "window-titlebar";
      frame.prepend(strip);
    });
    expect(await read()).toEqual({ columns: "64px 1231px", paddingTop: "0px", shellHeight: 760 });
    expect(await app.page.locator(".window-titlebar").evaluate((strip) => strip.getBoundingClientRect().height)).toBe(40);
  });
});

describe("themes", () => {
  test("light only for data-theme light; dark for dark, any other value and none", async () => {
    const app = await rig.openApp({ ready: ".launcher-shell" });
    const dark = { background: "rgb(48, 48, 45)", color: "rgb(237, 237, 237)", scheme: "dark", surface: "rgb(24, 24, 24)" };
    const light = { background: "rgb(228, 228, 227)", color: "rgb(49, 49, 49)", scheme: "light", surface: "rgb(249, 249, 249)" };
    for (const [theme, expected] of [
      ["light", light],
      ["dark", dark],
      ["x", dark],
      [null, dark],
      ["LIGHT", dark],
    ] as const) {
      const seen = await app.page.evaluate((value) => {
        if (value === null) document.documentElement.removeAttribute("data-theme");
        else document.documentElement.setAttribute("data-theme", value);
        const body = getComputedStyle(document.body);
        return {
          background: body.backgroundColor,
          color: body.color,
          scheme: getComputedStyle(document.documentElement).colorScheme,
          surface: getComputedStyle(document.querySelector(".main-library")!).backgroundColor,
        };
      }, theme);
      expect({ theme, ...seen }).toEqual({ theme, ...expected });
    }
  });
});

describe("motion", () => {
  const animated = async (reducedMotion: "reduce" | "no-preference") => {
    const app = await rig.openApp({ root: galleryFolder(), reducedMotion, ready: ".gallery-content" });
    return app.page.evaluate(() => ({
      animations: document.getAnimations().length,
      transition: getComputedStyle(document.querySelector(".primary-button")!).transitionDuration,
      spin: getComputedStyle(document.querySelector(".spinning")!).animationName,
      pulse: getComputedStyle(document.querySelector(".status-dot.working")!).animationName,
      shimmer: getComputedStyle(document.querySelector(".skeleton")!, "::after").animationName,
    }));
  };

  // Opens the gallery twice, which takes a while on a busy 2-core machine.
  test("every animation and transition runs normally, and none when reduced motion is asked for", { timeout: 90_000 }, async () => {
    const normal = await animated("no-preference");
    expect(normal.animations).toBeGreaterThan(10);
    expect(normal).toMatchObject({ spin: "spin", pulse: "pulse", shimmer: "shimmer" });
    expect(normal.transition).not.toBe("0s");

    expect(await animated("reduce")).toEqual({ animations: 0, transition: "0s", spin: "none", pulse: "none", shimmer: "none" });
  });
});

describe("focus outlines", () => {
  test("keyboard focus always; a mouse-focused control only in gamepad mode", async () => {
    const app = await rig.openApp({ root: galleryFolder(), ready: ".gallery-content" });
    const outline = () =>
      app.page.evaluate(() => {
        const style = getComputedStyle(document.activeElement!);
        return `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor} ${style.outlineOffset}`;
      });
    const focusRing = "solid 2px rgb(211, 199, 245) 3px";
    const button = app.page.locator(".primary-button").first();

    await button.click();
    expect(await outline()).toMatch(/^none /);

    await app.page.keyboard.press("Tab");
    await app.page.keyboard.press("Shift+Tab");
    expect(await outline()).toBe(focusRing);

    await app.page.evaluate(() => document.body.setAttribute("data-input-mode", "gamepad"));
    await app.page.locator(".secondary-button").first().click();
    expect(await outline()).toBe(focusRing);

    await app.page.evaluate(() => document.body.setAttribute("data-input-mode", "pointer"));
    await button.click();
    expect(await outline()).toMatch(/^none /);
  });
});

describe("generated art", () => {
  test("the console's hue gives the gradient in both themes; an unknown console uses 220", async () => {
    const app = await rig.openApp({ root: galleryFolder(), ready: ".gallery-content" });
    const read = () =>
      app.page.evaluate(() =>
        [...document.querySelectorAll<HTMLElement>(".gallery-art .generated-art")].map((art) => ({
          hue: art.style.getPropertyValue("--art-hue"),
          background: getComputedStyle(art).backgroundImage,
          title: getComputedStyle(art.querySelector(".art-title")!).color,
        })),
      );
    const dark = await read();
    const [snes, , , , , unknown] = dark;
    expect(snes!.hue).toBe("262");
    expect(snes!.background).toBe(
      `linear-gradient(160deg, ${hsl(262, 32, 27)} 0%, ${hsl(262, 22, 15)} 70%)`.replace(" 0%", ""),
    );
    expect(unknown!.hue).toBe("220");
    await app.page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
    expect(await read()).toEqual(dark);
  });
});

function hsl(h: number, s: number, l: number): string {
  const a = (s / 100) * Math.min(l / 100, 1 - l / 100);
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    return Math.round(255 * (l / 100 - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return `rgb(${f(0)}, ${f(8)}, ${f(4)})`;
}
