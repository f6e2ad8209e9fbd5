// The Downloads screen in chromium against a small fake queue: the look of
// its rows, the focus after a move, a drag that sends a move, and the filter
// tabs' pill after a job ends.
import type { Page } from "playwright-core";
import { describe, expect, test } from "vitest";
import { clock, shoot } from "./common";
import { fakeJob, FakeQueue } from "./fakeDownloads";
import { FakeLibrary, makeGames } from "./fakeLibrary";
import { placedPill } from "./pill";
import { browserRig } from "./rig";

const rig = browserRig();
const MiB = 1024 * 1024;
const minutesAgo = (minutes: number) => new Date(clock.getTime() - minutes * 60_000).toISOString();

async function openDownloads(queue: FakeQueue, options: { viewport?: { width: number; height: number } } = {}) {
  const library = new FakeLibrary(makeGames(4));
  const app = await rig.openApp({ commands: library.scenario(queue.scenario()), clock, ready: ".game-card", ...options });
  await app.page.getByTestId("nav-downloads").click();
  await app.page.locator("[data-download-row]").first().waitFor();
  return app;
}

const focusedButton = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement as HTMLElement | null;
    return [element?.closest("[data-download-row]")?.getAttribute("data-download-row"), element?.getAttribute("aria-label")];
  });

function showcase(): FakeQueue {
  return new FakeQueue([
    fakeJob("a", "downloading", {
      name: "Aventura no Castelo",
      downloadedBytes: 412 * MiB,
      totalBytes: 1200 * MiB,
      bytesPerSecond: 6.5 * MiB,
    }),
    fakeJob("b", "queued", { name: "Batalha Estelar (Europe)", consoleSlug: "psx", totalBytes: 640 * MiB }),
    fakeJob("c", "queued", { name: "Corrida Turbo", consoleSlug: "gba" }),
    fakeJob("d", "paused", { name: "Dragão de Cristal", consoleSlug: "ps2", downloadedBytes: 900 * MiB, totalBytes: 3900 * MiB }),
    fakeJob("e", "error", {
      name: "Espada Lendária (Brasil)",
      consoleSlug: "nes",
      downloadedBytes: 2 * MiB,
      totalBytes: 8 * MiB,
      error: { code: "DOWNLOAD_HASH_MISMATCH", message: "O arquivo baixado não confere com o catálogo." },
    }),
    fakeJob("f", "ready", { name: "Fuga da Ilha", totalBytes: 96 * MiB, updatedAt: minutesAgo(50) }),
    fakeJob("g", "canceled", { name: "Guerreiros do Gelo", consoleSlug: "n64", updatedAt: minutesAgo(20) }),
  ]);
}

describe("screenshots", () => {
  test.each([
    { name: "downloads-detailed", colorScheme: "dark" as const, compact: false },
    { name: "downloads-light", colorScheme: "light" as const, compact: false },
    { name: "downloads-compact", colorScheme: "dark" as const, compact: true },
  ])("$name", async ({ name, colorScheme, compact }) => {
    const library = new FakeLibrary(makeGames(4));
    const queue = showcase();
    const app = await rig.openApp({
      commands: library.scenario(queue.scenario()),
      clock,
      colorScheme,
      ready: ".game-card",
      viewport: { width: 1440, height: 1400 },
    });
    await app.page.getByTestId("nav-downloads").click();
    await app.page.locator("[data-download-row]").first().waitFor();
    if (compact) {
      await app.page.getByRole("button", { name: "Opções" }).click();
      await app.page.getByRole("radio", { name: "Compacta" }).click();
      await app.page.locator(".download-list.compact").first().waitFor();
    }
    await shoot(app.page, name, { fullPage: true });
    expect(await app.page.locator(".downloads-summary h2").textContent()).toBe("Baixando 1 jogo");
    expect(app.errors).toEqual([]);
    expect(app.backend.unhandled).toEqual([]);
  });
});

describe("focus and order", () => {
  test("Subir na fila onto the top row moves the focus to Descer na fila; otherwise it stays on Subir", async () => {
    const queue = new FakeQueue([fakeJob("a", "queued"), fakeJob("b", "queued"), fakeJob("c", "queued")]);
    const app = await openDownloads(queue);
    const up = (id: string) => app.page.locator(`[data-download-row="${id}"] [data-move="up"]`);
    await up("c").focus();
    await app.page.keyboard.press("Enter");
    await expect.poll(() => queue.jobs.map((job) => job.id).join("")).toBe("acb");
    await expect.poll(() => app.page.locator("[data-download-row]").evaluateAll((rows) => rows.map((row) => row.getAttribute("data-download-row")).join(""))).toBe("acb");
    await expect.poll(() => focusedButton(app.page)).toEqual(["c", "Subir na fila"]);
    await app.page.keyboard.press("Enter");
    await expect.poll(() => queue.jobs.map((job) => job.id).join("")).toBe("cab");
    await expect.poll(() => focusedButton(app.page)).toEqual(["c", "Descer na fila"]);
    expect(app.backend.commandCalls("download_move").map((call) => call.args)).toEqual([
      { id: "c", index: 1 },
      { id: "c", index: 0 },
    ]);
    expect(app.errors).toEqual([]);
  });

  test("dragging the third of four onto the lower half of the first moves it to index 1", async () => {
    const queue = new FakeQueue(["a", "b", "c", "d"].map((id) => fakeJob(id, "queued")));
    const app = await openDownloads(queue);
    const row = (id: string) => app.page.locator(`[data-download-row="${id}"]`);
    const box = await row("a").boundingBox();
    await row("c").dragTo(row("a"), { targetPosition: { x: 40, y: box!.height * 0.8 } });
    await expect.poll(() => app.backend.commandCalls("download_move").map((call) => call.args)).toEqual([{ id: "c", index: 1 }]);
    await expect.poll(() => queue.jobs.map((job) => job.id).join("")).toBe("acbd");
    expect(await app.page.locator(".dragging, .drop-before, .drop-after").count()).toBe(0);
  });

  test("a drop in place sends nothing", async () => {
    const queue = new FakeQueue(["a", "b", "c"].map((id) => fakeJob(id, "queued")));
    const app = await openDownloads(queue);
    const row = (id: string) => app.page.locator(`[data-download-row="${id}"]`);
    const box = await row("a").boundingBox();
    await row("b").dragTo(row("a"), { targetPosition: { x: 40, y: box!.height * 0.8 } });
    // The drop has been taken once the rows lose their drag marks; a move
    // would have been sent by then, from the drop itself.
    await expect.poll(() => app.page.locator(".dragging, .drop-before, .drop-after").count()).toBe(0);
    expect(app.backend.commandCalls("download_move")).toEqual([]);
  });
});

describe("the filter tabs", () => {
  // A job ends: "Em andamento" loses one and "Concluídos" gains one. From ten
  // open and nine ready the two counts trade a digit, so the tabs move inside
  // a bar that keeps its size; when the last running job ends the bar grows
  // and the summary above it goes away.
  test.each([
    { open: 10, ready: 9, filter: "ready" as const, barKeepsSize: true },
    { open: 10, ready: 9, filter: "active" as const, barKeepsSize: true },
    { open: 1, ready: 9, filter: "ready" as const, barKeepsSize: false },
  ])("with $open open and $ready ready, the pill stays on $filter when a running job ends", async ({ open, ready, filter, barKeepsSize }) => {
    const queue = new FakeQueue([
      fakeJob("running", "downloading", { totalBytes: 64 * MiB, downloadedBytes: 60 * MiB }),
      ...Array.from({ length: open - 1 }, (_, index) => fakeJob(`queued-${index}`, "queued")),
      ...Array.from({ length: ready }, (_, index) => fakeJob(`ready-${index}`, "ready", { updatedAt: minutesAgo(30) })),
    ]);
    const app = await openDownloads(queue);
    const { page } = app;
    const tabId = `downloads-filter-${filter}`;
    const counts = () => page.locator(".downloads-filters .tab-count").allTextContents();
    await page.getByTestId(tabId).click();
    await page.waitForFunction(() => document.querySelector(".tab-pill")!.getAnimations({ subtree: true }).length === 0);
    const before = await placedPill(page, tabId);

    const running = queue.jobs.find((job) => job.id === "running")!;
    Object.assign(running, { status: "ready", downloadedBytes: running.totalBytes, updatedAt: clock.toISOString() });
    await app.emit("download-progress", { type: "stateChanged", job: running });
    await expect.poll(counts).toEqual([open + ready, open - 1, ready + 1, 0].map(String));
    // Read before the shot, which waits for any animation to end.
    const after = await placedPill(page, tabId);
    await shoot(page, `downloads-tabs-${open}-${filter}`);
    expect(after.bar.w === before.bar.w).toBe(barKeepsSize);
    expect(after.tab.w).not.toBe(before.tab.w);
    // The pill jumps to its new place: no move is played for a change of size.
    expect(after.running).toBe(0);
    expect(app.errors).toEqual([]);
  });
});
