// Debian's chromium, headless, with every background service off: this
// machine has no network, and a fresh profile per browser keeps runs apart.
import { chromium, type Browser } from "playwright-core";

export const chromiumPath = process.env.LAUNCHER_CHROMIUM ?? "/usr/bin/chromium";

export const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Playwright starts the browser with a new temporary profile folder of its
// own (no persistent context), removed when the browser closes.
export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: false,
    args: chromiumFlags,
  });
}
