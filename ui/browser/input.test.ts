// Keyboard and gamepad navigation in chromium, and the Settings screen.
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { clock, shoot } from "./common";
import { FakeLibrary, makeGames } from "./fakeLibrary";
import { browserRig } from "./rig";

const rig = browserRig();

const focusedId = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement as HTMLElement | null;
    return element?.getAttribute("data-testid") ?? element?.getAttribute("aria-label") ?? element?.tagName ?? "";
  });

// A standard pad the test holds buttons on; the page reads it every frame.
async function installPad(page: Page) {
  await page.addInitScript(() => {
    // A tapped button shows pressed in exactly one read of the pad, so a
    // busy machine cannot stretch the press into a held-direction repeat.
    const pad = { tapped: [] as number[], reads: 0, tapRead: -1 };
    (window as unknown as { __pad: typeof pad }).__pad = pad;
    Object.defineProperty(navigator, "getGamepads", {
      value: () => {
        pad.reads += 1;
        const pressed = pad.tapped;
        if (pressed.length > 0) {
          pad.tapped = [];
          pad.tapRead = pad.reads;
        }
        return [
          {
            id: "Teste (STANDARD GAMEPAD)",
            index: 0,
            connected: true,
            mapping: "standard",
            axes: [0, 0, 0, 0],
            buttons: Array.from({ length: 17 }, (_, index) => ({
              pressed: pressed.includes(index),
              touched: pressed.includes(index),
              value: pressed.includes(index) ? 1 : 0,
            })),
          },
        ];
      },
    });
    // The test window may not hold the system focus; the pad is read anyway.
    document.hasFocus = () => true;
  });
}

type Pad = { tapped: number[]; reads: number; tapRead: number };

// Presses `button` for one read of the pad and returns once the page has read
// the pad again with it released.
async function tap(page: Page, button: number) {
  // The page takes no press until it has read the pad once with nothing held.
  await page.waitForFunction(() => (window as unknown as { __pad: Pad }).__pad.reads >= 2);
  await page.evaluate((index) => {
    const pad = (window as unknown as { __pad: Pad }).__pad;
    pad.tapRead = -1;
    pad.tapped = [index];
  }, button);
  await page.waitForFunction(() => {
    const pad = (window as unknown as { __pad: Pad }).__pad;
    return pad.tapRead >= 0 && pad.reads > pad.tapRead;
  });
}

describe("spatial navigation", () => {
  test("arrow keys walk the library grid by position", async () => {
    const library = new FakeLibrary(makeGames(20));
    const app = await rig.openApp({ commands: library.scenario(), clock, ready: ".game-card" });
    const { page } = app;
    const ids = library.query({ page: 1, pageSize: 48 }).items.map((game) => `game-${game.id}`);
    const box = () =>
      page.evaluate(() => {
        const rect = document.activeElement!.getBoundingClientRect();
        return { x: Math.round(rect.x), y: Math.round(rect.y) };
      });
    await page.getByTestId(ids[0]!).focus();
    const start = await box();
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => focusedId(page)).toBe(ids[1]);
    await page.keyboard.press("ArrowDown");
    await expect.poll(async () => (await box()).y).toBeGreaterThan(start.y);
    const below = await box();
    const secondColumn = await page.getByTestId(ids[1]!).boundingBox();
    expect(below.x).toBe(Math.round(secondColumn!.x));
    await expect(focusedId(page)).resolves.toMatch(/^game-/);
    await page.keyboard.press("ArrowLeft");
    await expect.poll(box).toEqual({ x: start.x, y: below.y });
    await page.keyboard.press("ArrowUp");
    await expect.poll(() => focusedId(page)).toBe(ids[0]);
    expect(await page.evaluate(() => document.body.getAttribute("data-input-mode"))).toBe("keyboard");
    expect(app.errors).toEqual([]);
  });

  test("a gamepad moves, opens the details and its back closes them", async () => {
    const library = new FakeLibrary(makeGames(12));
    const app = await rig.openApp({
      commands: library.scenario({
        game_state: { value: { installed: false, canInstall: true, preparation: null, issue: null, history: [] } },
      }),
      clock,
      ready: ".game-card",
    });
    const { page } = app;
    await installPad(page);
    await page.reload();
    await page.waitForSelector(".game-card");
    const ids = library.query({ page: 1, pageSize: 48 }).items.map((game) => `game-${game.id}`);
    await page.getByTestId(ids[0]!).focus();
    await tap(page, 15);
    await expect.poll(() => focusedId(page)).toBe(ids[1]);
    expect(await page.evaluate(() => document.body.getAttribute("data-input-mode"))).toBe("gamepad");
    await tap(page, 0);
    const dialog = page.getByRole("dialog", { name: library.query({ page: 1, pageSize: 48 }).items[1]!.name });
    await dialog.waitFor();
    await tap(page, 1);
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => focusedId(page)).toBe(ids[1]);
    expect(app.errors).toEqual([]);
  });
});

describe("settings", () => {
  test.each([
    { name: "settings-general-dark", colorScheme: "dark" as const },
    { name: "settings-general-light", colorScheme: "light" as const },
  ])("$name", async ({ name, colorScheme }) => {
    const library = new FakeLibrary(makeGames(4));
    const app = await rig.openApp({ commands: library.scenario(), clock, colorScheme, ready: ".game-card" });
    const { page } = app;
    await page.getByTestId("nav-settings").click();
    await page.getByRole("heading", { name: "Atalhos" }).waitFor();
    await page.getByRole("button", { name: "Buscar jogos no teclado: /. Trocar" }).click();
    await page.getByText("Aperte a nova tecla para Buscar jogos. Esc cancela.").waitFor();
    await shoot(page, name);
    await page.keyboard.press("ArrowUp");
    await page.getByText("Buscar jogos: ↑. Mover para cima passou para /.").waitFor();
    await page.getByRole("button", { name: "Restaurar padrões" }).click();
    await page.getByText("Atalhos restaurados.").waitFor();
    expect(app.errors).toEqual([]);
  });

  test("Acesso: connect, the focus request and the screenshot", async () => {
    const library = new FakeLibrary(makeGames(4));
    let saved = false;
    const app = await rig.openApp({
      commands: library.scenario({
        access_state: () => ({ apiUrl: "https://catalogo.launcher.test", credentialSaved: saved, requiresCredential: true }),
        access_connect: () => {
          saved = true;
          return { apiUrl: "https://catalogo.launcher.test", credentialSaved: true, requiresCredential: true };
        },
      }),
      clock,
      ready: ".game-card",
    });
    const { page } = app;
    await page.getByTestId("nav-settings").click();
    await page.getByTestId("settings-section-access").click();
    const field = page.getByLabel("Credencial de acesso");
    await field.waitFor();
    await shoot(page, "settings-access-empty");
    await field.fill("  segredo-de-teste  ");
    await page.getByRole("button", { name: "Conectar" }).click();
    await page.getByText("Credencial verificada e salva.").waitFor();
    await page.getByRole("button", { name: "Remover acesso" }).waitFor();
    await shoot(page, "settings-access-saved");
    expect(app.backend.commandCalls("access_connect").map((call) => call.args)).toEqual([{ token: "segredo-de-teste" }]);
    // The sync that follows a connected credential.
    await expect.poll(() => app.backend.commandCalls("catalog_sync").length).toBeGreaterThan(1);
    // Opening Settings from the rail shows the section last shown.
    await page.getByRole("button", { name: "Abrir biblioteca" }).click();
    await page.getByTestId("nav-settings").click();
    await field.waitFor();
    expect(app.errors).toEqual([]);
  });
});
