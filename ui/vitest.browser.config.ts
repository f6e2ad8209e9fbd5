import { defineConfig } from "vitest/config";

// Browser suites: Node drives chromium; each test file starts one browser,
// each test opens fresh contexts. ctest runs each file as a test of its own;
// run by hand, two files at a time suit a 2-core machine.
// The deadline is a ceiling for a busy 2-core machine, where one test that
// opens the page a few times takes over half a minute; tests wait on states,
// so a fast machine never comes near it.
export default defineConfig({
  test: {
    environment: "node",
    include: ["browser/**/*.test.ts"],
    pool: "forks",
    maxWorkers: 2,
    testTimeout: 90_000,
    hookTimeout: 60_000,
    // expect.poll waits on a state like the rig's own waits do, so it gets
    // their ceiling rather than Vitest's one second.
    expect: { poll: { timeout: 60_000 } },
  },
});
