import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import app from "./vite.config.ts";

// The widget gallery, built like the application (one script, one sheet) so
// that it runs under the same policy in the browser rig.
export default defineConfig({
  ...app,
  root: fileURLToPath(new URL("./gallery", import.meta.url)),
  build: {
    ...app.build,
    outDir: fileURLToPath(new URL("./dist-gallery", import.meta.url)),
  },
});
