import { defineConfig } from "vitest/config";

// Browser suites: Node drives chromium; each test file starts one browser,
// each test opens fresh contexts. Two files at a time suit a 2-core machine.
export default defineConfig({
  test: {
    environment: "node",
    include: ["browser/**/*.test.ts"],
    pool: "forks",
    maxWorkers: 2,
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
