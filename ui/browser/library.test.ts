// The shell and the library screen in chromium against a small fake catalog.
import { describe, expect, test } from "vitest";
import { clock, shoot } from "./common";
import { FakeLibrary, makeGames } from "./fakeLibrary";
import { held } from "../src/testing/held";
import { browserRig, type Call, type Handler } from "./rig";

const rig = browserRig();

function showcase(): FakeLibrary {
  return new FakeLibrary(
    makeGames(60, (index) => ({
      installed: index % 4 === 0,
      favorite: index % 5 === 1,
      active: index !== 9,
      lastPlayedAt: index < 12 && index % 4 === 0 ? new Date(clock.getTime() - (index + 1) * 3_600_000).toISOString() : null,
    })),
  );
}

describe("screenshots", () => {
  test.each([
    { name: "library-dark", colorScheme: "dark" as const, viewport: { width: 1440, height: 900 } },
    { name: "library-light", colorScheme: "light" as const, viewport: { width: 1440, height: 900 } },
    { name: "library-narrow", colorScheme: "dark" as const, viewport: { width: 780, height: 900 } },
  ])("$name", async ({ name, colorScheme, viewport }) => {
    const library = showcase();
    const app = await rig.openApp({ commands: library.scenario(), colorScheme, viewport, clock, ready: ".game-card" });
    await shoot(app.page, name);
    expect(app.errors).toEqual([]);
    expect(app.backend.unhandled).toEqual([]);
  });
});

const lastQuery = (app: { backend: { commandCalls(name: string): { args?: Record<string, unknown> | undefined }[] } }) =>
  app.backend.commandCalls("catalog_query").filter((call) => (call.args?.query as { pageSize: number }).pageSize === 48).at(-1)
    ?.args?.query;

const focusedTestId = (app: { page: import("playwright-core").Page }) =>
  app.page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? document.activeElement?.tagName);

describe("favourites and focus", () => {
  test("unmarking the last favourite of page 3 lands on page 2 with the focus on its first game", async () => {
    const library = new FakeLibrary(makeGames(97, () => ({ favorite: true })));
    const app = await rig.openApp({ commands: library.scenario(), clock, ready: ".game-card" });
    const { page } = app;
    await page.getByTestId("nav-favorites").click();
    await page.getByText("Página 1 de 3").waitFor();
    await page.getByRole("button", { name: "Próxima página" }).click();
    await page.getByText("Página 2 de 3").waitFor();
    await page.getByRole("button", { name: "Próxima página" }).click();
    await page.getByText("Página 3 de 3").waitFor();
    const last = library.query({ favoritesOnly: true, page: 3, pageSize: 48 }).items[0]!;
    await page.getByTestId(`favorite-${last.id}`).focus();
    await page.keyboard.press("Enter");
    await page.getByText("Página 2 de 2").waitFor();
    const first = library.query({ favoritesOnly: true, page: 2, pageSize: 48 }).items[0]!;
    await expect.poll(() => focusedTestId(app)).toBe(`game-${first.id}`);
    expect(app.errors).toEqual([]);
  });

  test("on the all view the focus stays on the star of a game that stays on the page", async () => {
    const library = new FakeLibrary(makeGames(10));
    const app = await rig.openApp({ commands: library.scenario(), clock, ready: ".game-card" });
    const game = library.games[2]!;
    const star = app.page.getByTestId(`favorite-${game.id}`);
    // A reload slower than 120 ms puts placeholders in place of the games and
    // the star goes with them; the page's clock stands still so it cannot.
    await app.page.clock.pauseAt(new Date(clock.getTime() + 3_600_000));
    await star.focus();
    await app.page.keyboard.press("Enter");
    await expect.poll(() => star.getAttribute("aria-pressed")).toBe("true");
    await expect.poll(() => focusedTestId(app)).toBe(`favorite-${game.id}`);
    expect(app.backend.commandCalls("favorite_set").map((call) => call.args)).toEqual([{ id: game.id, favorite: true }]);
  });

  test("favourites to installed clears the search and the filters and applies the installed sort", async () => {
    const library = new FakeLibrary(makeGames(10, (index) => ({ favorite: index < 6, installed: index % 2 === 0 })));
    const app = await rig.openApp({ commands: library.scenario(), clock, ready: ".game-card" });
    const { page } = app;
    await page.getByTestId("nav-favorites").click();
    await page.getByRole("searchbox", { name: "Buscar jogos" }).fill("a");
    await page.getByRole("button", { name: "Filtros" }).click();
    const panel = page.getByRole("region", { name: "Filtros da biblioteca" });
    await expect.poll(() => panel.getByRole("radiogroup").count()).toBe(1);
    await panel.getByRole("radio", { name: "Até 100 MB" }).click();
    await expect.poll(() => lastQuery(app)).toMatchObject({ favoritesOnly: true, query: "a", size: "small" });
    await page.getByTestId("nav-installed").click();
    await expect.poll(() => lastQuery(app)).toEqual({ page: 1, pageSize: 48, sort: "recently-played", installedOnly: true, query: "" });
    expect(await page.getByRole("searchbox", { name: "Buscar jogos" }).inputValue()).toBe("");
    expect(await page.locator(".library-filters").count()).toBe(0);
    expect(await page.locator("h1").textContent()).toBe("Instalados");
  });
});

describe("the first start", () => {
  // Every first read waits for the test, so the page is seen as it stands
  // before it knows anything: the placeholders alone, no date or "not yet
  // synchronised" in the top bar, and no count of games or consoles, which
  // would all read as an empty, never synchronised catalog.
  test.each([
    {
      name: "first-start-never-synchronised",
      library: new FakeLibrary([], null),
      known: { sync: "Catálogo ainda não sincronizado", count: "0 jogos", consoles: "Consoles 0" },
    },
    {
      name: "first-start-synchronised",
      library: new FakeLibrary(makeGames(20)),
      known: { sync: "Atualizado 05/10/2026", count: "20 jogos", consoles: "Consoles 5" },
    },
  ])("$name: nothing is counted or dated until the stored catalog has been read", async ({ name, library, known }) => {
    const read = held<void>();
    const scenario = library.scenario();
    const later = (command: string) => async (args: Record<string, unknown> | undefined, call: Call) => {
      await read.promise;
      return (scenario[command] as Handler)(args, call);
    };
    const app = await rig.openApp({
      commands: {
        ...scenario,
        catalog_state: later("catalog_state"),
        catalog_consoles: later("catalog_consoles"),
        catalog_query: later("catalog_query"),
      },
      clock,
      ready: ".skeleton-card",
    });
    const { page } = app;
    await app.backend.waitForCall("catalog_consoles");
    const syncLine = page.locator(".sync-area > span").first();
    const consoleLabel = page.locator(".sidebar-label");
    await shoot(page, `${name}-held`);
    expect(await syncLine.innerText()).toBe("");
    expect(await page.getByTestId("result-count").count()).toBe(0);
    expect(await consoleLabel.textContent()).toBe("Consoles");
    expect(await page.getByText(known.sync).count()).toBe(0);
    expect(app.backend.commandCalls("catalog_sync")).toEqual([]);

    read.resolve();
    await expect.poll(() => syncLine.innerText()).toBe(known.sync);
    await expect.poll(() => page.getByTestId("result-count").textContent()).toBe(known.count);
    await expect.poll(() => consoleLabel.textContent()).toBe(known.consoles);
    await expect.poll(() => page.locator(".skeleton-card").count()).toBe(0);
    expect(app.errors).toEqual([]);
    expect(app.backend.unhandled).toEqual([]);
  });
});

describe("the console list", () => {
  test("a console with no games is hidden and not counted; choosing a console replaces the family", async () => {
    const library = new FakeLibrary(makeGames(20));
    const app = await rig.openApp({ commands: library.scenario(), clock, ready: ".console-option:not(.all-consoles)" });
    const { page } = app;
    expect(await page.locator(".sidebar-label").textContent()).toBe("Consoles 5");
    expect(await page.getByRole("button", { name: "Virtual Boy", exact: true }).count()).toBe(0);
    await page.getByRole("button", { name: "Família PlayStation" }).click();
    await expect.poll(() => lastQuery(app)).toMatchObject({ family: "playstation" });
    expect(await page.locator("h1").textContent()).toBe("PlayStation");
    await page.getByRole("button", { name: "Super Nintendo", exact: true }).click();
    await expect.poll(() => lastQuery(app)).toMatchObject({ family: "nintendo", consoleSlug: "snes" });
    expect(await page.getByRole("button", { name: "Super Nintendo", exact: true }).getAttribute("aria-pressed")).toBe("true");
    expect(await page.locator("h1").textContent()).toBe("Super Nintendo");
    await page.getByRole("button", { name: "Todos os consoles" }).click();
    await expect.poll(() => lastQuery(app)).toEqual({ page: 1, pageSize: 48, sort: "name-asc" });
  });
});

// Console names as long as the development catalog's.
const longConsoleNames: Record<string, string> = {
  nes: "Nintendo Entertainment System",
  snes: "Super Nintendo Entertainment System",
  gba: "Game Boy Advance",
  psx: "PlayStation (Sony Interactive Entertainment)",
  ps2: "PlayStation 2",
};

describe("the card's meta line", () => {
  test.each([
    { name: "grid-wide", mode: "grid", viewport: { width: 1440, height: 900 } },
    { name: "grid-narrow", mode: "grid", viewport: { width: 780, height: 900 } },
    { name: "compact-band-edge", mode: "compact", viewport: { width: 1201, height: 900 } },
    { name: "compact-narrow", mode: "compact", viewport: { width: 960, height: 900 } },
  ] as const)("a long console name gives way to the size ($name)", async ({ name, mode, viewport }) => {
    const library = new FakeLibrary(makeGames(24, (index) => ({ active: index !== 6, favorite: index === 6 })));
    const app = await rig.openApp({
      commands: library.scenario({
        catalog_consoles: () => library.consoles().map((entry) => ({ ...entry, name: longConsoleNames[entry.slug] ?? entry.name })),
      }),
      clock,
      viewport,
      ready: ".game-card",
    });
    const { page } = app;
    await page.getByText("Nintendo Entertainment System").first().waitFor();
    if (mode === "compact") {
      await page.getByRole("radio", { name: "Grade compacta" }).click();
      await page.locator(".game-grid.compact .game-card").first().waitFor();
    }
    // The lines are measured after the shot, once the page is at rest.
    await shoot(page, `library-long-consoles-${name}`);
    const cards = await page.locator(".game-card .card-meta").evaluateAll((metas) =>
      metas.map((meta) => {
        const [console, size] = Array.from(meta.children) as HTMLElement[];
        const card = meta.closest(".game-open")!.getBoundingClientRect();
        const box = size!.getBoundingClientRect();
        return {
          size: size!.textContent,
          sizeCut: size!.scrollWidth > size!.clientWidth,
          sizeInside: box.left >= card.left - 0.5 && box.right <= card.right + 0.5,
          consoleCut: console!.scrollWidth > console!.clientWidth,
          consoleWidth: console!.getBoundingClientRect().width,
          lineWidth: meta.getBoundingClientRect().width,
          console: console!.textContent,
        };
      }),
    );
    expect(cards.length).toBe(24);
    for (const card of cards) {
      expect(card, `${card.console} · ${card.size}`).toMatchObject({ sizeCut: false, sizeInside: true });
      // Cut short, a name still keeps half the line, whatever the text beside
      // it ("Tamanho não informado", "Indisponível no catálogo").
      if (card.consoleCut) {
        expect(card.consoleWidth, `${card.console} · ${card.size}`).toBeGreaterThanOrEqual(card.lineWidth / 2 - 0.5);
      }
    }
    // The long names are the ones shortened.
    expect(cards.some((card) => card.consoleCut && card.console === "Super Nintendo Entertainment System")).toBe(true);
    expect(app.errors).toEqual([]);
  });
});
