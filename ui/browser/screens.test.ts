// Every screen in both themes, for review by eye: the library, Downloads and
// each section of the Settings. Nothing here compares pixels.
import { describe, expect, test } from "vitest";
import { clock, shoot } from "./common";
import { fakeJob, FakeQueue } from "./fakeDownloads";
import { FakeLibrary, makeGames } from "./fakeLibrary";
import { settingsScenario } from "./fakeSettings";
import { browserRig } from "./rig";

const rig = browserRig();
const MiB = 1024 * 1024;

describe("every screen", () => {
  test.each(["dark", "light"] as const)("in the %s theme", async (colorScheme) => {
    const queue = new FakeQueue([
      fakeJob("a", "downloading", { name: "Aventura no Castelo", downloadedBytes: 412 * MiB, totalBytes: 1200 * MiB, bytesPerSecond: 6 * MiB }),
      fakeJob("b", "queued", { name: "Batalha Estelar", consoleSlug: "psx", totalBytes: 640 * MiB }),
      fakeJob("f", "ready", { name: "Fuga da Ilha", totalBytes: 96 * MiB }),
    ]);
    const app = await rig.openApp({
      commands: new FakeLibrary(makeGames(16)).scenario({ ...queue.scenario(), ...settingsScenario() }),
      clock,
      colorScheme,
      ready: ".game-card",
    });
    const { page } = app;
    await shoot(page, `screen-library-${colorScheme}`);
    await page.getByTestId("nav-downloads").click();
    await page.locator("[data-download-row]").first().waitFor();
    await shoot(page, `screen-downloads-${colorScheme}`);
    await page.getByTestId("nav-settings").click();
    await page.getByRole("heading", { name: "Atalhos" }).waitFor();
    await shoot(page, `screen-settings-general-${colorScheme}`);
    await page.getByTestId("settings-section-access").click();
    await page.getByLabel("Credencial de acesso").waitFor();
    await shoot(page, `screen-settings-access-${colorScheme}`);
    await page.getByTestId("settings-section-updates").click();
    await page.getByText("Baixando atualização…").waitFor();
    await shoot(page, `screen-settings-updates-${colorScheme}`);
    await page.getByTestId("settings-section-emulators").click();
    await page.getByText("Importar pacotes já baixados").click();
    await shoot(page, `screen-settings-emulators-${colorScheme}`);
    expect(app.errors).toEqual([]);
  });
});

describe("headings", () => {
  test("on every screen the description sits below its heading, aligned with it", async () => {
    const queue = new FakeQueue([fakeJob("a", "queued", { name: "Aventura no Castelo" })]);
    const app = await rig.openApp({
      commands: new FakeLibrary(makeGames(4)).scenario({ ...queue.scenario(), ...settingsScenario() }),
      clock,
      ready: ".game-card",
    });
    const { page } = app;
    const placement = () =>
      page.evaluate(() => {
        const heading = document.querySelector(".library-heading h1")!.getBoundingClientRect();
        const description = document.querySelector(".library-heading .heading-description")!.getBoundingClientRect();
        return { below: description.top >= heading.bottom - 0.5, aligned: Math.abs(description.left - heading.left) < 0.5 };
      });
    expect(await placement()).toEqual({ below: true, aligned: true });
    await page.getByTestId("nav-downloads").click();
    await page.locator("[data-download-row]").first().waitFor();
    await shoot(page, "heading-downloads");
    expect(await placement()).toEqual({ below: true, aligned: true });
    await page.getByTestId("nav-settings").click();
    await page.getByRole("heading", { name: "Atalhos" }).waitFor();
    expect(await placement()).toEqual({ below: true, aligned: true });
    expect(app.errors).toEqual([]);
  });
});
