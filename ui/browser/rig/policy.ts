// The page's Content-Security-Policy as the desktop host sends it: the
// release policy exported by the native build, with the hash source of every
// script file added to script-src; and the window operations it grants.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import { join, relative, sep } from "node:path";

// The host's export: both policy texts and the window capabilities
// (`{csp, devCsp, capabilities: [{identifier, windows, local, permissions}]}`).
export interface ExportedPolicy {
  // The release policy, before the script hashes are added.
  csp: string;
  // The development policy (the build that talks to catalog-dev-server on
  // 127.0.0.1); absent in an export without one.
  devCsp?: string;
  // The framework operations the main window's own content may invoke.
  operations: string[];
}

export function readPolicyExport(path: string): ExportedPolicy {
  const parsed = JSON.parse(readFileSync(path, "utf8")) as {
    csp?: unknown;
    devCsp?: unknown;
    capabilities?: { windows?: unknown; local?: unknown; permissions?: unknown }[];
  };
  if (typeof parsed.csp !== "string" || parsed.csp.length === 0) throw new Error(`${path}: no "csp" policy text`);
  const operations = (parsed.capabilities ?? [])
    .filter((capability) => Array.isArray(capability.windows) && capability.windows.includes("main") && capability.local === true)
    .flatMap((capability) => (Array.isArray(capability.permissions) ? capability.permissions : []))
    .filter((key): key is string => typeof key === "string");
  const devCsp = typeof parsed.devCsp === "string" && parsed.devCsp.length > 0 ? parsed.devCsp : undefined;
  return { csp: parsed.csp, devCsp, operations };
}

export function hashSource(bytes: Buffer): string {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

export function listFiles(root: string): string[] {
  const out: string[] = [];
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else out.push(`/${relative(root, path).split(sep).join("/")}`);
    }
  };
  walk(root);
  return out.sort();
}

// Adds the sources to script-src, with 'self' first when it was missing; a
// policy without script-src gains one.
export function withScriptHashes(policy: string, sources: string[]): string {
  const directives = policy
    .split(";")
    .map((part) => part.trim())
    .filter((part) => part.length > 0);
  const index = directives.findIndex((directive) => directive.split(/\s+/)[0] === "script-src");
  if (index === -1) {
    directives.push(["script-src", "'self'", ...sources].join(" "));
  } else {
    const tokens = directives[index]!.split(/\s+/);
    if (!tokens.includes("'self'")) tokens.splice(1, 0, "'self'");
    directives[index] = [...tokens, ...sources].join(" ");
  }
  return directives.join("; ");
}

export function pagePolicy(policy: string, root: string): string {
  const scripts = listFiles(root).filter((path) => path.endsWith(".js"));
  return withScriptHashes(
    policy,
    scripts.map((path) => hashSource(readFileSync(join(root, path)))),
  );
}
