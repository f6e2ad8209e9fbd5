// The style sheet against the page: every class the screens put in the DOM
// has a rule (or is a known layout hook without one), and the download row's
// grid templates for each combination of its state classes.
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { clock } from "./common";
import { fakeJob, FakeQueue } from "./fakeDownloads";
import { FakeLibrary, makeGames } from "./fakeLibrary";
import { settingsScenario } from "./fakeSettings";
import { browserRig } from "./rig";

const rig = browserRig();

// Screen roots that only scope rules written for their children.
const allowlist = new Set([
  "library-toolbar",
  "downloads-view",
  "downloads-filters",
  "access-settings",
  "update-settings",
  "emulator-settings",
]);

// Records every class that appears in the page from now on, and those
// already there.
async function watchClasses(page: Page) {
  await page.evaluate(() => {
    const seen = new Set<string>();
    const take = (node: Node) => {
      if (!(node instanceof Element)) return;
      node.classList.forEach((name) => seen.add(name));
      node.querySelectorAll("[class]").forEach((child) => child.classList.forEach((name) => seen.add(name)));
    };
    take(document.documentElement);
    new MutationObserver((records) => {
      for (const record of records) {
        if (record.type === "attributes") take(record.target);
        record.addedNodes.forEach(take);
      }
    }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
    (window as unknown as { __classes: Set<string> }).__classes = seen;
  });
}

async function classesAgainstSheet(page: Page) {
  return page.evaluate(() => {
    const selectors = new Set<string>();
    const walk = (rules: CSSRuleList) => {
      for (const rule of Array.from(rules)) {
        if (rule instanceof CSSStyleRule) {
          for (const match of rule.selectorText.matchAll(/\.(-?[_a-zA-Z][_a-zA-Z0-9-]*)/g)) selectors.add(match[1]!);
        }
        if ("cssRules" in rule && (rule as CSSGroupingRule).cssRules) walk((rule as CSSGroupingRule).cssRules);
      }
    };
    for (const sheet of Array.from(document.styleSheets)) walk(sheet.cssRules);
    const seen = Array.from((window as unknown as { __classes: Set<string> }).__classes).sort();
    return { seen, unstyled: seen.filter((name) => !selectors.has(name)) };
  });
}

describe("the style sheet", () => {
  test("every class seen across the screens is in a selector or the allowlist", async () => {
    const library = new FakeLibrary(makeGames(12));
    const queue = new FakeQueue([
      fakeJob("a", "downloading", { downloadedBytes: 10, totalBytes: 100, bytesPerSecond: 5 }),
      fakeJob("b", "queued"),
      fakeJob("e", "error", { error: { code: "DOWNLOAD_HASH_MISMATCH", message: "O arquivo baixado não confere." } }),
      fakeJob("f", "ready"),
    ]);
    const app = await rig.openApp({
      commands: library.scenario({
        ...queue.scenario(),
        ...settingsScenario(),
      }),
      clock,
      ready: ".game-card",
    });
    const { page } = app;
    await watchClasses(page);
    await page.locator(".game-card").first().hover();
    await page.locator(".game-open").first().click();
    await page.getByRole("dialog").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("nav-favorites").click();
    await page.getByTestId("nav-downloads").click();
    await page.locator("[data-download-row]").first().waitFor();
    await page.getByTestId("nav-settings").click();
    await page.getByRole("heading", { name: "Atalhos" }).waitFor();
    await page.getByTestId("settings-section-access").click();
    await page.getByLabel("Credencial de acesso").waitFor();
    await page.getByTestId("settings-section-updates").click();
    await page.getByText("Baixando atualização…").waitFor();
    await page.getByTestId("settings-section-emulators").click();
    await page.getByText("Importar pacotes já baixados").click();
    await page.getByText("Usar emulador já instalado").click();
    await page.getByText("Seus saves").waitFor();
    await page.getByTestId("profile-ps2").click();
    await page.getByText("Importar BIOS").waitFor();
    const { seen, unstyled } = await classesAgainstSheet(page);
    expect(seen.length).toBeGreaterThan(100);
    expect(unstyled.filter((name) => !allowlist.has(name))).toEqual([]);
    expect(app.errors).toEqual([]);
  });

  test("the download row's grid templates", async () => {
    const app = await rig.openApp({ commands: new FakeLibrary(makeGames(1)).scenario(), clock, ready: ".game-card" });
    const templates = await app.page.evaluate(() => {
      const combinations = [
        "",
        "has-error",
        "ordered",
        "ordered has-error",
        "compact",
        "compact has-error",
        "compact ordered",
        "compact ordered has-error",
      ];
      const rules: CSSStyleRule[] = [];
      const walk = (list: CSSRuleList) => {
        for (const rule of Array.from(list)) {
          if (rule instanceof CSSStyleRule) rules.push(rule);
          else if ("cssRules" in rule) walk((rule as CSSGroupingRule).cssRules);
        }
      };
      for (const sheet of Array.from(document.styleSheets)) walk(sheet.cssRules);
      return combinations.map((classes) => {
        const row = document.createElement("div");
        row.className = `download-row ${classes}`.trim();
        document.body.append(row);
        // The declared values, last matching rule wins (the rules go from the
        // plain row to the most specific combination).
        let columns = "";
        for (const rule of rules) {
          if (rule.style.gridTemplateColumns && row.matches(rule.selectorText)) columns = rule.style.gridTemplateColumns;
        }
        const areas = getComputedStyle(row).gridTemplateAreas;
        row.remove();
        return { classes, columns, areas };
      });
    });
    expect(templates).toEqual([
      { classes: "", columns: "auto minmax(0px, 1fr) auto", areas: '"cover head actions" "cover body body"' },
      { classes: "has-error", columns: "auto minmax(0px, 1fr) auto", areas: '"cover head actions" "cover body body" "cover error error"' },
      { classes: "ordered", columns: "auto auto minmax(0px, 1fr) auto", areas: '"order cover head actions" "order cover body body"' },
      {
        classes: "ordered has-error",
        columns: "auto auto minmax(0px, 1fr) auto",
        areas: '"order cover head actions" "order cover body body" "order cover error error"',
      },
      { classes: "compact", columns: "34px minmax(0px, 1.5fr) minmax(0px, 1fr) 118px", areas: '"cover head body actions"' },
      {
        classes: "compact has-error",
        columns: "34px minmax(0px, 1.5fr) minmax(0px, 1fr) 118px",
        areas: '"cover head body actions" ". error error error"',
      },
      {
        classes: "compact ordered",
        columns: "24px 34px minmax(0px, 1.5fr) minmax(0px, 1fr) 156px",
        areas: '"order cover head body actions"',
      },
      {
        classes: "compact ordered has-error",
        columns: "24px 34px minmax(0px, 1.5fr) minmax(0px, 1fr) 156px",
        areas: '"order cover head body actions" ". . error error error"',
      },
    ]);
  });
});
