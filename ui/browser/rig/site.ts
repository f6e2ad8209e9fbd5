// Serves a built front end (ui/dist, or the gallery) to the page through
// request routing, the way the desktop host answers its application scheme:
// the path, then path + ".html", then path + "/index.html", else the entry
// page; HTML answers carry the policy header. Every request the test did not
// provide for is aborted, so nothing leaves the machine; a test against a
// server of its own on 127.0.0.1 lets that server's requests through.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Route } from "playwright-core";
import { listFiles } from "./policy";

export const appOrigin = "https://app.launcher.test";

const contentTypes: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function contentType(path: string): string {
  const dot = path.lastIndexOf(".");
  return (dot === -1 ? undefined : contentTypes[path.slice(dot)]) ?? "application/octet-stream";
}

export interface ExtraResponse {
  body: string | Buffer;
  contentType: string;
  status?: number;
}

export interface SiteLog {
  // Every address that was refused, in order.
  aborted: string[];
  // Every address answered from the served folder or the extra responses.
  served: string[];
}

export function resolveAssetPath(files: ReadonlySet<string>, requestPath: string): string {
  let path: string;
  try {
    path = decodeURIComponent(requestPath);
  } catch {
    path = requestPath;
  }
  for (const candidate of [path, `${path}.html`, `${path.replace(/\/$/, "")}/index.html`]) {
    if (files.has(candidate)) return candidate;
  }
  return "/index.html";
}

export async function routeSite(
  context: BrowserContext,
  root: string,
  policy: string,
  extras: ReadonlyMap<string, ExtraResponse>,
  passes: (url: URL) => boolean = () => false,
): Promise<SiteLog> {
  const files = new Set(listFiles(root));
  const log: SiteLog = { aborted: [], served: [] };
  await context.route("**/*", async (route: Route) => {
    const url = new URL(route.request().url());
    const address = url.href;
    const extra = extras.get(`${url.origin}${url.pathname}`);
    if (extra) {
      log.served.push(address);
      await route.fulfill({ status: extra.status ?? 200, contentType: extra.contentType, body: extra.body });
      return;
    }
    if (url.origin !== appOrigin && url.hostname === "127.0.0.1" && passes(url)) {
      // Fetched here and handed over, as the page's own request to a
      // loopback address from the application's origin is refused by chromium.
      log.served.push(address);
      await route.fulfill({ response: await route.fetch() });
      return;
    }
    if (url.origin !== appOrigin) {
      log.aborted.push(address);
      await route.abort("blockedbyclient");
      return;
    }
    const path = resolveAssetPath(files, url.pathname);
    const type = contentType(path);
    const headers: Record<string, string> = { "content-type": type };
    if (type === "text/html") headers["content-security-policy"] = policy;
    log.served.push(address);
    await route.fulfill({ status: 200, headers, body: readFileSync(join(root, path)) });
  });
  return log;
}
