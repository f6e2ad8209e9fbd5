// What the browser suites share: the moment the page's clock is pinned to
// (the fakes date their records against it) and the screenshots for review
// by eye, written only when LAUNCHER_UI_SCREENSHOTS names a folder. Nothing
// compares the pictures.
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

export interface ShotOptions {
  // The whole scrolled page rather than the window.
  fullPage?: boolean;
  // A wait before the picture, for transitions to end.
  settleMs?: number;
}

export async function shoot(page: Page, name: string, { fullPage = false, settleMs = 0 }: ShotOptions = {}) {
  const folder = screenshotFolder();
  if (!folder) return;
  if (settleMs > 0) await page.waitForTimeout(settleMs);
  await page.screenshot({ path: join(folder, `${name}.png`), fullPage });
}
