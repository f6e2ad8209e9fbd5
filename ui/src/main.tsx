import "./styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { insideDesktopApp, installDragRegions } from "./host/bridge";
import { loadBindings } from "./input/bindings";
import { applyTheme, readTheme } from "./shell/theme";

// Before the first frame, so the page never flashes the other theme.
applyTheme(readTheme());
loadBindings();
// Pressing the title-bar strip moves the window only through this handler.
// Where the system draws the title bar (Linux) the page shows no strip and
// the handler never fires.
if (insideDesktopApp) installDragRegions();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
