// The page against the real native side: every command goes to the command
// harness on a fresh data folder, synchronised from the development catalog
// server, both started per test. Skipped where the build did not name them.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { browserRig, type OpenApp } from "./rig";
import { catalogDevServer, harnessAvailable, harnessBackend, harnessPage } from "./rig/harness";

const rig = browserRig();
const catalog = catalogDevServer();

// After the screen's entrance and the tab pill have come to rest, with the
// pointer off the rail so no tooltip covers the page.
async function shoot(page: Page, name: string) {
  const folder = process.env.LAUNCHER_UI_SCREENSHOTS;
  if (!folder) return;
  await page.mouse.move(1, 1);
  await page.waitForFunction(() =>
    document.getAnimations().every((animation) => animation.playState !== "running" || animation.effect?.getTiming().iterations === Infinity),
  );
  mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: join(folder, `${name}.png`), fullPage: true });
}

// What a command of a feature this build leaves out answers with.
const notAvailable = "Este recurso ainda não está disponível nesta versão do Launcher.";

interface DevGame {
  id: string;
  name: string;
}

let devGames: Map<string, string> | undefined;

// The dev catalog's names by game id, as the server itself lists them.
async function catalogGames(): Promise<Map<string, string>> {
  if (!devGames) {
    const served = (await (await fetch(`${catalog.address()}api/catalog`)).json()) as { games: DevGame[] };
    devGames = new Map(served.games.map((game) => [game.id, game.name]));
  }
  return devGames;
}

// Opens the library once the page's own synchronisation has filled it.
async function openReal(): Promise<{ app: OpenApp; games: Map<string, string> }> {
  const app = await rig.openApp({
    ...harnessPage,
    backend: (scenario) => harnessBackend(scenario, { catalogAddress: catalog.address() }),
    ready: ".game-card",
  });
  return { app, games: await catalogGames() };
}

const cardIds = (page: Page) =>
  page.locator(".game-card [data-testid^='game-']").evaluateAll((buttons) =>
    buttons.map((button) => button.getAttribute("data-testid")!.slice("game-".length)),
  );

describe.skipIf(!harnessAvailable())("against the command harness", () => {
  test("the library shows the dev catalog's games after the page's own sync, with their art", async () => {
    const { app, games } = await openReal();
    const { page } = app;
    expect(app.backend.commandCalls("catalog_sync").length).toBeGreaterThan(0);
    const ids = await cardIds(page);
    expect(ids.length).toBeGreaterThan(0);
    for (const id of ids) {
      expect(games.has(id), `card ${id} is a dev catalog game`).toBe(true);
      await page.getByRole("button", { name: `Abrir ${games.get(id)}`, exact: true }).waitFor({ state: "attached" });
    }
    // The covers come from the dev server itself.
    await expect
      .poll(() =>
        page.locator(".game-card img").evaluateAll((images) =>
          images.filter((image) => (image as HTMLImageElement).complete && (image as HTMLImageElement).naturalWidth > 0).length,
        ),
      )
      .toBeGreaterThan(0);
    expect(app.site.served.some((address) => address.includes("/covers/"))).toBe(true);
    await shoot(page, "real-library");
    expect(app.errors).toEqual([]);
  });

  test("a real card opens its game's details", async () => {
    const { app, games } = await openReal();
    const [id] = await cardIds(app.page);
    await app.page.getByTestId(`game-${id}`).click();
    const dialog = app.page.getByRole("dialog", { name: games.get(id!) });
    await dialog.waitFor();
    await app.backend.waitForCall("game_state");
    // The card's own facts show whatever the game's state answers.
    await dialog.getByText("Emulador previsto").waitFor();
    await expect.poll(() => dialog.locator("[aria-busy='true'], .skeleton").count()).toBe(0);
    await shoot(app.page, "real-details");
    expect(await dialog.getByRole("heading", { name: games.get(id!) }).count()).toBe(1);
    await dialog.getByRole("button", { name: "Adicionar aos favoritos" }).click();
    await dialog.getByRole("button", { name: "Remover dos favoritos" }).waitFor();
    await app.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(app.errors).toEqual([]);
  });

  test("the Downloads screen shows the real queue, before and after an enqueue", async () => {
    const { app } = await openReal();
    const { page } = app;
    await page.getByTestId("nav-downloads").click();
    await page.getByTestId("downloads-empty").waitFor();
    await page.getByRole("button", { name: "Abrir biblioteca" }).click();
    const [gameId] = await cardIds(page);
    const answer = await page.evaluate(
      (target) =>
        (window as unknown as { __launcherHost: { invoke(name: string, args: unknown): Promise<unknown> } }).__launcherHost
          .invoke("download_enqueue", { id: target })
          .then(
            (value) => ({ ok: true, value }),
            (error: unknown) => ({ ok: false, error }),
          ),
      gameId,
    );
    await page.getByTestId("nav-downloads").click();
    if (answer.ok) {
      await page.locator("[data-download-row]").first().waitFor();
    } else {
      // A build without the download manager says so; the queue stays empty.
      expect(answer).toMatchObject({ ok: false, error: { code: "FEATURE_NOT_AVAILABLE" } });
      await page.getByTestId("downloads-empty").waitFor();
    }
    await shoot(page, "real-downloads");
    expect(app.errors).toEqual([]);
  });

  // The emulator list waits for twenty readiness checks, which take a while in
  // a sanitizer build on a loaded machine.
  test("each settings section renders against the real backend and the page stays usable", async () => {
    const { app } = await openReal();
    const { page } = app;
    await page.getByTestId("nav-settings").click();
    const panel = page.locator("#settings-section");
    const sections = [
      { section: "general", shows: panel.getByRole("heading", { name: "Atalhos" }) },
      { section: "access", shows: panel.getByLabel("Credencial de acesso") },
      { section: "updates", shows: panel.getByRole("button", { name: "Verificar atualização" }) },
      // The list of the 20 profiles, from the real readiness checks.
      { section: "emulators", shows: panel.getByTestId("profile-ps3") },
    ];
    for (const { section, shows } of sections) {
      await page.getByTestId(`settings-section-${section}`).click();
      await expect.poll(() => panel.getAttribute("aria-labelledby")).toBe(`settings-tab-${section}`);
      await shows.waitFor({ timeout: 60_000 });
      await shoot(page, `real-settings-${section}`);
      // The only failure allowed is a feature this build leaves out.
      for (const alert of await panel.getByRole("alert").allInnerTexts()) expect(alert.trim()).toBe(notAvailable);
    }
    await page.getByRole("button", { name: "Abrir biblioteca" }).click();
    await page.locator(".game-card").first().waitFor();
    expect(app.errors).toEqual([]);
  }, 120_000);
});
