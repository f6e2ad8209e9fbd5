// The browser rig: Debian's chromium driven by playwright-core, the built
// front end served through request routing under the desktop host's policy,
// and a fake bridge whose answers come from a backend in the test process.
//
//   const rig = browserRig();                      // in a test file, once
//   const app = await rig.openApp({ commands: { download_list: { value: snapshot } } });
//   await app.page.getByRole(...)...;
//   app.backend.commandCalls("download_list");     // the call log (commands and operations)
//   const reply = app.backend.hold("catalog_sync"); reply.resolve(result);
//   await app.emit("library-changed", null);
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import type { Browser, BrowserContext, ConsoleMessage, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll } from "vitest";
import { ScenarioBackend, type Backend, type Scenario } from "./backend";
import { emitInto, installBridge } from "./bridge";
import { launchChromium } from "./chromium";
import { pagePolicy, readPolicyExport, type ExportedPolicy } from "./policy";
import { appOrigin, routeSite, type ExtraResponse, type SiteLog } from "./site";

export * from "./backend";
export { appOrigin } from "./site";

const uiRoot = resolve(import.meta.dirname, "../..");

function folderFromEnv(name: string, fallback: string): string {
  const folder = process.env[name] ?? resolve(uiRoot, fallback);
  if (!existsSync(resolve(folder, "index.html"))) {
    throw new Error(`rig: ${folder} holds no built front end (index.html); build it first (${name})`);
  }
  return folder;
}

export const distFolder = () => folderFromEnv("LAUNCHER_UI_DIST", "dist");
export const galleryFolder = () => folderFromEnv("LAUNCHER_UI_GALLERY", "dist-gallery");

export function hostPolicy(): ExportedPolicy {
  const path = process.env.LAUNCHER_UI_POLICY;
  if (!path) throw new Error("rig: LAUNCHER_UI_POLICY does not name the exported policy file");
  return readPolicyExport(path);
}

export interface OpenOptions {
  // The folder served as the application; the built ui/dist by default.
  root?: string;
  // Path and query of the first page.
  path?: string;
  // Inside the desktop application (the shim carries the marker) or not (a
  // shim without the marker, which still records any call).
  desktop?: boolean;
  commands?: Scenario;
  operations?: Scenario;
  // Another backend in front of the scenario tables (the harness); it
  // gets the scenario so it can leave window operations and the call log to it.
  backend?: (scenario: ScenarioBackend) => Backend;
  viewport?: { width: number; height: number };
  colorScheme?: "light" | "dark";
  reducedMotion?: "reduce" | "no-preference";
  // Pins the page's clock, for anything that shows dates.
  clock?: Date;
  // Answers for addresses outside the application (cover images).
  extra?: Record<string, ExtraResponse>;
  // Addresses on 127.0.0.1 the page may really reach (the art of a catalog
  // server the test started); everything else outside stays refused.
  passes?: (url: URL) => boolean;
  // The development build's policy, which lets images come from 127.0.0.1.
  devPolicy?: boolean;
  // Waits for this selector before returning (default: "#root > *").
  ready?: string | null;
}

export interface OpenApp {
  page: Page;
  context: BrowserContext;
  backend: ScenarioBackend;
  emit: (event: string, payload: unknown) => Promise<number>;
  site: SiteLog;
  policy: string;
  // Uncaught page errors and console errors, including policy violations.
  errors: string[];
  console: ConsoleMessage[];
  close(): Promise<void>;
}

export interface BrowserRig {
  browser(): Browser;
  openApp(options?: OpenOptions): Promise<OpenApp>;
}

export function browserRig(): BrowserRig {
  let browser: Browser | undefined;
  const open: OpenApp[] = [];

  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterEach(async () => {
    await Promise.all(open.splice(0).map((app) => app.close()));
  });
  afterAll(async () => {
    await browser?.close();
  });

  return {
    browser() {
      if (!browser) throw new Error("rig: the browser is not running (use the rig inside tests)");
      return browser;
    },
    async openApp(options: OpenOptions = {}) {
      const app = await openApp(this.browser(), options);
      open.push(app);
      return app;
    },
  };
}

// A request still passed through to a loopback server when the test ends must
// not reject after its page is gone.
async function closeContext(context: BrowserContext): Promise<void> {
  await context.unrouteAll({ behavior: "ignoreErrors" });
  await context.close();
}

export async function openApp(browser: Browser, options: OpenOptions = {}): Promise<OpenApp> {
  const root = options.root ?? distFolder();
  const exported = hostPolicy();
  if (options.devPolicy && !exported.devCsp) throw new Error("rig: the exported policy has no development policy");
  const policy = pagePolicy(options.devPolicy ? exported.devCsp! : exported.csp, root);
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1440, height: 900 },
    locale: "pt-BR",
    timezoneId: "America/Sao_Paulo",
    colorScheme: options.colorScheme ?? "dark",
    reducedMotion: options.reducedMotion ?? "no-preference",
    serviceWorkers: "block",
  });
  // Every wait is on a state; its ceiling is for a busy 2-core machine, where
  // a page has been seen to take over half a minute to render at all.
  context.setDefaultTimeout(60_000);
  const site = await routeSite(context, root, policy, new Map(Object.entries(options.extra ?? {})), options.passes);
  const page = await context.newPage();
  const errors: string[] = [];
  const consoleMessages: ConsoleMessage[] = [];
  page.on("pageerror", (error) => errors.push(`pageerror: ${error.message}`));
  page.on("console", (message) => {
    consoleMessages.push(message);
    // The rig's own refusals of outside addresses are kept in site.aborted.
    if (message.type() === "error" && !message.text().includes("net::ERR_BLOCKED_BY_CLIENT")) {
      errors.push(`console: ${message.text()}`);
    }
  });

  const scenario = new ScenarioBackend(options.commands, options.operations, exported.operations);
  const backend: Backend = options.backend ? options.backend(scenario) : scenario;
  const emit = emitInto(page);
  try {
    await installBridge(page, backend, options.desktop ?? true);
    if (options.clock) await page.clock.install({ time: options.clock });
    backend.attach?.(emit);

    await page.goto(`${appOrigin}${options.path ?? "/"}`);
    const ready = options.ready === undefined ? "#root > *" : options.ready;
    if (ready) await page.waitForSelector(ready, { state: "attached" });
  } catch (error) {
    // A backend with child processes must not outlive a page that never opened.
    await closeContext(context);
    await (backend === scenario ? undefined : backend.close?.());
    throw error;
  }

  return {
    page,
    context,
    backend: scenario,
    emit,
    site,
    policy,
    errors,
    console: consoleMessages,
    async close() {
      await closeContext(context);
      await (backend === scenario ? undefined : backend.close?.());
    },
  };
}
