// The page against the real native side: every command goes to the command
// harness on a fresh data folder, synchronised from the development catalog
// server, both started per test. Skipped where the build did not name them.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { settled } from "./common";
import { browserRig, type Backend, type Call, type Envelope, type OpenApp } from "./rig";
import { catalogDevServer, harnessAvailable, harnessBackend, harnessPage } from "./rig/harness";

const rig = browserRig();
const catalog = catalogDevServer();

// After the screen's entrance and the tab pill have come to rest, with the
// pointer off the rail so no tooltip covers the page.
async function shoot(page: Page, name: string) {
  const folder = process.env.LAUNCHER_UI_SCREENSHOTS;
  if (!folder) return;
  await page.mouse.move(1, 1);
  await settled(page);
  mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: join(folder, `${name}.png`), fullPage: true });
}

interface DevGame {
  id: string;
  name: string;
  consoleSlug: string;
  reportedSizeBytes: number | null;
  active: boolean;
}

// The harness is a sanitizer build sharing a small machine with the page and
// the catalog server: waits on what it answers get a minute, not a second.
const harnessWait = { timeout: 60_000 };

let served: DevGame[] | undefined;

// The dev catalog's games as the server itself lists them.
async function servedGames(): Promise<DevGame[]> {
  served ??= ((await (await fetch(`${catalog.address()}api/catalog`)).json()) as { games: DevGame[] }).games;
  return served;
}

// The dev catalog's names by game id.
async function catalogGames(): Promise<Map<string, string>> {
  return new Map((await servedGames()).map((game) => [game.id, game.name]));
}

const withoutAccents = (text: string) => text.normalize("NFD").replace(/\p{M}/gu, "");

// Holds every catalog_sync until `release`, so the page can be seen before
// its first synchronisation ends.
class HeldSync implements Backend {
  private opened!: () => void;
  private readonly gate = new Promise<void>((resolve) => (this.opened = resolve));
  private asked!: () => void;
  // Settles once the page has asked for a synchronisation.
  readonly requested = new Promise<void>((resolve) => (this.asked = resolve));
  constructor(private readonly inner: Backend) {}
  attach(emit: Parameters<NonNullable<Backend["attach"]>>[0]) {
    this.inner.attach?.(emit);
  }
  async handle(call: Call): Promise<Envelope> {
    if (call.kind === "command" && call.name === "catalog_sync") {
      this.asked();
      await this.gate;
    }
    return this.inner.handle(call);
  }
  release() {
    this.opened();
  }
  close() {
    return this.inner.close?.() ?? Promise.resolve();
  }
}

// Today's date as the top bar writes it, in the page's time zone.
const today = () =>
  new Intl.DateTimeFormat("pt-BR", { day: "2-digit", month: "2-digit", year: "numeric", timeZone: "America/Sao_Paulo" }).format(new Date());

// Types a search into the library's search box and waits for the game's card.
async function findCard(page: Page, text: string, id: string) {
  await page.getByRole("searchbox", { name: "Buscar jogos" }).fill(text);
  // The card may already be on the page before the search applies, so wait
  // until every card left answers the search.
  const wanted = withoutAccents(text).toLowerCase();
  const unmatched = async () => {
    const names = await page
      .locator(".game-card .game-open")
      .evaluateAll((buttons) => buttons.map((button) => button.getAttribute("aria-label")!.slice("Abrir ".length)));
    return names.filter((name) => !withoutAccents(name).toLowerCase().includes(wanted));
  };
  await expect.poll(unmatched, harnessWait).toEqual([]);
  await page.getByTestId(`game-${id}`).waitFor(harnessWait);
}

// Opens the library once the page's own synchronisation has filled it.
async function openReal(): Promise<{ app: OpenApp; games: Map<string, string> }> {
  const app = await rig.openApp({
    ...harnessPage,
    backend: (scenario) => harnessBackend(scenario, { catalogAddress: catalog.address() }),
    ready: ".launcher-shell",
  });
  await app.page.locator(".game-card").first().waitFor(harnessWait);
  return { app, games: await catalogGames() };
}

// The library renders its cards after its query answers, so coming back to it
// shows no card for a moment: wait for one before reading them.
async function cardIds(page: Page) {
  const cards = page.locator(".game-card [data-testid^='game-']");
  await cards.first().waitFor(harnessWait);
  return cards.evaluateAll((buttons) => buttons.map((button) => button.getAttribute("data-testid")!.slice("game-".length)));
}

describe.skipIf(!harnessAvailable())("against the command harness", { timeout: 120_000 }, () => {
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
        harnessWait,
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
    await expect.poll(() => dialog.locator("[aria-busy='true'], .skeleton").count(), harnessWait).toBe(0);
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
    // The answer in the message: a refusal names its error code.
    expect(answer, JSON.stringify(answer)).toMatchObject({ ok: true, value: { gameId } });
    await page.getByTestId("nav-downloads").click();
    await page.locator("[data-download-row]").first().waitFor();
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
      await shows.waitFor(harnessWait);
      await shoot(page, `real-settings-${section}`);
      expect(await panel.getByRole("alert").allInnerTexts()).toEqual([]);
    }
    await page.getByRole("button", { name: "Abrir biblioteca" }).click();
    await page.locator(".game-card").first().waitFor();
    expect(app.errors).toEqual([]);
  }, 120_000);

  test("the first synchronisation dates the catalog; a search without accents finds an accented name; a favourite survives a reload", async () => {
    let held: HeldSync | undefined;
    const app = await rig.openApp({
      ...harnessPage,
      backend: (scenario) => (held = new HeldSync(harnessBackend(scenario, { catalogAddress: catalog.address() }))),
      ready: ".sync-area",
    });
    const { page } = app;
    const syncArea = page.locator(".sync-area > span").first();
    await held!.requested;
    await expect.poll(() => syncArea.innerText(), harnessWait).toBe("Catálogo ainda não sincronizado");
    held!.release();
    await expect.poll(() => syncArea.innerText(), harnessWait).toBe(`Atualizado ${today()}`);
    await page.locator(".game-card").first().waitFor(harnessWait);

    // A name of letters and spaces only, with at least one accent.
    const accented = (await servedGames()).find(
      (game) => game.active && /^[\p{L} ]+$/u.test(game.name) && withoutAccents(game.name) !== game.name,
    );
    expect(accented, "the dev catalog has an accented name").toBeDefined();
    const { id, name } = accented!;
    await findCard(page, withoutAccents(name).toLowerCase(), id);

    await page.getByRole("button", { name: `Adicionar ${name} aos favoritos` }).click();
    await page.getByRole("button", { name: `Remover ${name} dos favoritos` }).waitFor();
    await page.reload();
    await page.locator(".game-card").first().waitFor(harnessWait);
    await findCard(page, withoutAccents(name), id);
    expect(await page.getByTestId(`favorite-${id}`).getAttribute("aria-pressed")).toBe("true");
    expect(app.errors).toEqual([]);
  });

  // The smallest game the harness can install here (one small archive, a
  // console whose packages need no extra step).
  async function installable(): Promise<DevGame> {
    const candidates = (await servedGames()).filter(
      (game) => game.active && game.reportedSizeBytes !== null && !["3ds", "switch", "ps3"].includes(game.consoleSlug),
    );
    candidates.sort((a, b) => a.reportedSizeBytes! - b.reportedSizeBytes!);
    return candidates[0]!;
  }

  test("a game installed from its details goes to Concluído on Downloads, shows as installed, and its uninstall updates the library", async () => {
    const { app } = await openReal();
    const { page } = app;
    const game = await installable();
    await findCard(page, game.name, game.id);
    await page.getByTestId(`game-${game.id}`).click();
    const dialog = page.getByRole("dialog", { name: game.name });
    await dialog.getByTestId("install-game").click();
    await app.backend.waitForCall("download_enqueue");
    // Once queued, the game never offers "Instalar jogo" again until it is
    // uninstalled. The job's own button ("… · Ver download") is no state to
    // wait for: it re-renders with every status and goes away when the job
    // ends, which a small game may do before any click lands; so Downloads is
    // reached through the rail.
    await dialog.getByTestId("install-game").waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.getByTestId("nav-downloads").click();

    const row = page.getByTestId(`download-${game.id}`);
    await expect.poll(() => row.getByTestId("download-status").innerText(), harnessWait).toBe("Concluído");

    await page.getByRole("button", { name: "Abrir biblioteca" }).click();
    await findCard(page, game.name, game.id);
    const card = page.locator(".game-card", { has: page.getByTestId(`game-${game.id}`) });
    await card.locator(".card-badge", { hasText: "Instalado" }).waitFor();
    await page.getByTestId(`game-${game.id}`).click();
    await dialog.getByRole("button", { name: "Desinstalar", exact: true }).click();
    const confirmation = page.getByRole("dialog", { name: "Desinstalar este jogo?" });
    await confirmation.getByTestId("confirm-uninstall").click();
    await confirmation.waitFor({ state: "detached" });
    await dialog.getByTestId("install-game").waitFor();
    expect(app.backend.commandCalls("game_uninstall")).toHaveLength(1);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => card.locator(".card-badge").count(), harnessWait).toBe(0);
    expect(app.errors).toEqual([]);
  }, 120_000);

  test("Acesso names the development catalog, which needs no credential, with a ready dot", async () => {
    const { app } = await openReal();
    const { page } = app;
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("settings-section-access").click();
    const panel = page.locator("#settings-section");
    await panel.getByText("Catálogo local de desenvolvimento.", { exact: true }).waitFor();
    expect(await panel.locator(".status-dot").getAttribute("class")).toBe("status-dot ready");
    const endpoint = await panel.locator(".access-endpoint").innerText();
    expect(endpoint.replace(/\/$/, "")).toBe(catalog.address().replace(/\/$/, ""));
    expect(app.errors).toEqual([]);
  });
});
