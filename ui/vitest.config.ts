import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Dates show in local time: every run uses the same zone, whatever the machine's.
process.env.TZ = "America/Sao_Paulo";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}", "contract/**/*.test.ts"],
    setupFiles: ["src/testing/setup.ts"],
    env: { TZ: "America/Sao_Paulo" },
    pool: "threads",
    maxWorkers: 2,
  },
});
