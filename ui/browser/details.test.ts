// The game details and the on-screen keyboard in chromium: focus on opening
// and closing, the confirmation's first focus, and the keyboard's queries.
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { clock, shoot } from "./common";
import { FakeLibrary, makeGames } from "./fakeLibrary";
import { browserRig, galleryFolder } from "./rig";

const rig = browserRig();

const focused = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement as HTMLElement | null;
    return element?.getAttribute("data-testid") ?? element?.getAttribute("aria-label") ?? element?.textContent ?? "";
  });

const installedState = {
  installed: true,
  canInstall: false,
  preparation: { ready: false, issues: [{ code: "SYSTEM_FILE_MISSING", message: "Falta o arquivo de BIOS do console." }] },
  issue: null,
  history: [
    { id: "s1", gameId: "g001", status: "ended", startedAt: "2026-10-05T17:05:00Z", error: null, exitCode: 3 },
  ],
};

describe("the game details", () => {
  test("opens on the favourite button while the state loads, and closes back onto the card", async () => {
    const library = new FakeLibrary(makeGames(6, (index) => ({ installed: index === 0 })));
    const app = await rig.openApp({ commands: library.scenario(), clock, ready: ".game-card" });
    const held = app.backend.hold("game_state");
    const game = library.games[0]!;
    await app.page.getByTestId(`game-${game.id}`).click();
    const dialog = app.page.getByRole("dialog", { name: game.name });
    await dialog.waitFor();
    await expect.poll(() => focused(app.page)).toBe("Adicionar aos favoritos");
    held.resolve(installedState);
    await dialog.getByRole("button", { name: "Preparar emulador" }).waitFor();
    await shoot(app.page, "details-installed");
    await app.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => focused(app.page)).toBe(`game-${game.id}`);
    expect(app.errors).toEqual([]);
  });

  test("the uninstall confirmation starts on Voltar and Escape closes only it", async () => {
    const library = new FakeLibrary(makeGames(3, (index) => ({ installed: index === 0 })));
    const app = await rig.openApp({
      commands: library.scenario({
        game_state: { value: { ...installedState, preparation: { ready: true, issues: [] } } },
      }),
      clock,
      ready: ".game-card",
    });
    const game = library.games[0]!;
    await app.page.getByTestId(`game-${game.id}`).click();
    await app.page.getByRole("button", { name: "Desinstalar", exact: true }).click();
    const confirm = app.page.getByRole("dialog", { name: "Desinstalar este jogo?" });
    await confirm.waitFor();
    await expect.poll(() => focused(app.page)).toBe("Voltar");
    await shoot(app.page, "details-uninstall");
    await app.page.keyboard.press("Escape");
    await confirm.waitFor({ state: "detached" });
    expect(await app.page.getByRole("dialog", { name: game.name }).count()).toBe(1);
    await expect.poll(() => focused(app.page)).toBe("Desinstalar");
  });

  test("a downloading game shows its status and Ver download opens Downloads", async () => {
    const library = new FakeLibrary(makeGames(3));
    const game = library.games[1]!;
    const job = {
      id: "j1",
      gameId: game.id,
      status: "downloading",
      downloadedBytes: 40 * 1024 * 1024,
      totalBytes: 120 * 1024 * 1024,
      bytesPerSecond: 2 * 1024 * 1024,
      error: null,
      name: game.name,
      consoleSlug: game.consoleSlug,
      coverUrl: null,
      addedAt: "2026-10-06T10:00:00Z",
      updatedAt: "2026-10-06T10:50:00Z",
    };
    const app = await rig.openApp({
      commands: library.scenario({
        game_state: { value: { installed: false, canInstall: true, preparation: null, issue: null, history: [] } },
        download_list: { value: { jobs: [job], concurrency: 2, sessions: [] } },
      }),
      clock,
      ready: ".game-card",
    });
    await app.page.getByTestId(`game-${game.id}`).click();
    const follow = app.page.getByRole("button", { name: "Baixando · Ver download" });
    await follow.waitFor();
    await shoot(app.page, "details-downloading");
    expect(await app.page.getByTestId("install-game").count()).toBe(0);
    await follow.click();
    await app.page.getByRole("heading", { name: "Downloads", level: 1 }).waitFor();
    await expect.poll(() => focused(app.page)).toBe("nav-downloads");
  });
});

describe("the on-screen keyboard", () => {
  test("five letters give five lower-case queries on page 1; closing returns to the search box", async () => {
    const library = new FakeLibrary(makeGames(60));
    const app = await rig.openApp({ root: galleryFolder(), path: "/?shell", commands: library.scenario(), clock, ready: ".game-card" });
    const { page } = app;
    await page.getByRole("button", { name: "Próxima página" }).click();
    await page.getByText("Página 2 de 2").waitFor();
    await page.evaluate(() => window.__inputCallbacks?.onSearch());
    const keyboard = page.getByRole("dialog", { name: "Buscar com controle" });
    await keyboard.waitFor();
    await expect.poll(() => focused(page)).toBe("1");
    const pageQueries = () =>
      app.backend
        .commandCalls("catalog_query")
        .map((call) => call.args?.query as { pageSize: number; page: number; query?: string })
        .filter((query) => query.pageSize === 48);
    const before = pageQueries().length;
    for (const letter of ["A", "V", "E", "N", "T"]) await keyboard.getByRole("button", { name: letter, exact: true }).click();
    await expect.poll(() => pageQueries().length - before).toBe(5);
    expect(pageQueries().slice(before).map((query) => [query.query, query.page])).toEqual([
      ["a", 1],
      ["av", 1],
      ["ave", 1],
      ["aven", 1],
      ["avent", 1],
    ]);
    expect(await keyboard.getByRole("textbox", { name: "Texto da busca" }).inputValue()).toBe("avent");
    await shoot(page, "keyboard");
    await keyboard.getByRole("button", { name: "Limpar" }).click();
    await expect.poll(() => pageQueries().at(-1)).toEqual({ page: 1, pageSize: 48, sort: "name-asc", query: "" });
    await keyboard.getByRole("button", { name: "Concluir" }).click();
    await keyboard.waitFor({ state: "detached" });
    await expect.poll(() => focused(page)).toBe("Buscar jogos");
    expect(app.errors).toEqual([]);
  });
});

