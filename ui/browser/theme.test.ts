// The theme choice in chromium: the page follows the emulated colour scheme
// only while "Sistema" is chosen, every choice reaches the window, and the
// access request focuses the credential field once.
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { clock } from "./common";
import { FakeLibrary, makeGames } from "./fakeLibrary";
import { browserRig, fail } from "./rig";

const rig = browserRig();

async function openGeneral(colorScheme: "dark" | "light") {
  const app = await rig.openApp({ commands: new FakeLibrary(makeGames(2)).scenario(), clock, colorScheme, ready: ".game-card" });
  await app.page.getByTestId("nav-settings").click();
  await app.page.getByRole("radio", { name: "Sistema" }).waitFor();
  return app;
}

const pageTheme = (app: Awaited<ReturnType<typeof openGeneral>>) =>
  app.page.evaluate(() => document.documentElement.getAttribute("data-theme"));

type Heard = { __schemesHeard: string[] };

// Keeps, in the page, every change of the system scheme a listener added now
// hears of. Added after the page's own, it hears of each change after them, so
// once it has, the page has done whatever it does on that change.
async function listenToSchemes(page: Page) {
  await page.evaluate(() => {
    const heard: string[] = [];
    (window as unknown as Heard).__schemesHeard = heard;
    const query = matchMedia("(prefers-color-scheme: dark)");
    query.addEventListener("change", () => heard.push(query.matches ? "dark" : "light"));
  });
}

const lastSchemeHeard = (page: Page) => page.evaluate(() => (window as unknown as Heard).__schemesHeard.at(-1));

describe("the theme", () => {
  test("'Sistema' follows the system scheme live; 'Claro' does not", async () => {
    const app = await openGeneral("dark");
    const { page } = app;
    expect(await pageTheme(app)).toBe("dark");
    await page.emulateMedia({ colorScheme: "light" });
    await expect.poll(() => pageTheme(app)).toBe("light");
    await page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(() => pageTheme(app)).toBe("dark");

    await page.getByRole("radio", { name: "Claro" }).click();
    await expect.poll(() => pageTheme(app)).toBe("light");
    await listenToSchemes(page);
    await page.emulateMedia({ colorScheme: "light" });
    await expect.poll(() => lastSchemeHeard(page)).toBe("light");
    await page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(() => lastSchemeHeard(page)).toBe("dark");
    expect(await pageTheme(app)).toBe("light");

    await page.getByRole("radio", { name: "Sistema" }).click();
    await expect.poll(() => pageTheme(app)).toBe("dark");
    await page.emulateMedia({ colorScheme: "light" });
    await expect.poll(() => pageTheme(app)).toBe("light");
    expect(app.errors).toEqual([]);
  });

  test("each choice reaches the window (light, dark, null); a refused call only warns", async () => {
    const app = await openGeneral("dark");
    const { page, backend } = app;
    const themes = () => backend.operationCalls("window.set_theme").map((call) => call.args?.theme);
    // The page start applies the stored choice ("Sistema": null) before the
    // shell does it again; what matters is that only null was sent.
    await backend.waitForCall("window.set_theme", 2, "operation");
    const start = themes();
    expect(new Set(start)).toEqual(new Set([null]));
    await page.getByRole("radio", { name: "Claro" }).click();
    await page.getByRole("radio", { name: "Escuro" }).click();
    await page.getByRole("radio", { name: "Sistema" }).click();
    await expect.poll(() => themes().slice(start.length)).toEqual(["light", "dark", null]);

    backend.onOperation("window.set_theme", () => {
      throw fail("WINDOW_THEME", "A janela recusou o tema.");
    });
    await page.getByRole("radio", { name: "Claro" }).click();
    await expect
      .poll(() => app.console.filter((message) => message.type() === "warning").map((message) => message.text()))
      .toContain("Não foi possível aplicar o tema à janela.");
    expect(await pageTheme(app)).toBe("light");
    expect(await page.getByRole("radio", { name: "Claro" }).getAttribute("aria-checked")).toBe("true");
    expect(app.errors).toEqual([]);
  });
});

describe("the access request", () => {
  test("'Conectar acesso' focuses the credential field once, not on a later visit", async () => {
    const library = new FakeLibrary(makeGames(2));
    const app = await rig.openApp({
      commands: library.scenario({
        catalog_query: () => {
          throw fail("ACCESS_REQUIRED", "Conecte o acesso ao catálogo para ver a biblioteca.");
        },
        access_state: { value: { apiUrl: "https://catalogo.launcher.test", credentialSaved: false, requiresCredential: true } },
      }),
      clock,
      ready: ".error-notice",
    });
    const { page } = app;
    await page.getByRole("button", { name: "Conectar acesso" }).click();
    const field = page.getByLabel("Credencial de acesso");
    await expect.poll(() => field.evaluate((node) => node === document.activeElement)).toBe(true);

    await page.getByTestId("settings-section-general").click();
    await page.getByTestId("settings-section-access").click();
    await field.waitFor();
    // That the focus does not come is shown by it not coming for a while: no
    // state of the page marks a focus it never takes.
    await page.waitForTimeout(300);
    expect(await field.evaluate((node) => node === document.activeElement)).toBe(false);
  });
});
