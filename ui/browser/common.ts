// What the browser suites share: the moment the page's clock is pinned to
// (the fakes date their records against it), the wait for a page at rest, and
// the screenshots for review by eye, written only when LAUNCHER_UI_SCREENSHOTS
// names a folder. Nothing compares the pictures.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";

export const clock = new Date("2026-10-06T11:00:00Z");

// The folder the screenshots go to, made if need be; undefined when none is asked for.
export function screenshotFolder(): string | undefined {
  const folder = process.env.LAUNCHER_UI_SCREENSHOTS;
  if (folder) mkdirSync(folder, { recursive: true });
  return folder;
}

// Resolves once the page is at rest: its fonts are loaded and every finite
// animation and transition (a screen's entrance, a tab's pill, a fade) has
// ended. Endless ones (spinners, pulses, shimmer) never end and do not count.
export async function settled(page: Page): Promise<void> {
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.waitForFunction(() =>
    document.getAnimations().every((animation) => animation.playState !== "running" || animation.effect?.getTiming().iterations === Infinity),
  );
}

export interface ShotOptions {
  // The whole scrolled page rather than the window.
  fullPage?: boolean;
}

// The picture is taken of the page at rest. The wait comes first whether or
// not pictures are asked for, so a run with them takes the same steps.
export async function shoot(page: Page, name: string, { fullPage = false }: ShotOptions = {}) {
  await settled(page);
  const folder = screenshotFolder();
  if (!folder) return;
  await page.screenshot({ path: join(folder, `${name}.png`), fullPage });
}
