// The real-backend mode: a Backend that forwards every command to the native
// command harness (`launcher-harness`, run against the development catalog
// server) and pushes the harness's events into the page through `emit`.
//
// The harness is not part of the build yet. When it is, this module starts it
// as a child process on a fresh data folder, writes one request line per call
// and matches answer lines to pending calls by id; framework operations stay
// with the rig's window stand-ins (ScenarioBackend's operation defaults).
// Tests pick the mode through `openApp({ backend })`, so no test changes when
// the harness arrives.
import type { Backend, ScenarioBackend } from "./backend";

export interface HarnessOptions {
  // The harness executable; CMake passes its path in LAUNCHER_HARNESS.
  executable?: string;
  // Address of the running catalog-dev-server.
  catalogAddress: string;
}

export function harnessAvailable(): boolean {
  return Boolean(process.env.LAUNCHER_HARNESS);
}

// Used as `openApp({ backend: (scenario) => harnessBackend(scenario, options) })`:
// commands go to the harness and are logged in the scenario's call log;
// operations are answered by the scenario.
export function harnessBackend(scenario: ScenarioBackend, options: HarnessOptions): Backend {
  void scenario;
  void options;
  throw new Error("rig: the command harness is not built yet (LAUNCHER_HARNESS is not set)");
}
