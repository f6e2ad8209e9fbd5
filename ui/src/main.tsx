import "./styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { loadBindings } from "./input/bindings";
import { applyTheme, readTheme } from "./shell/theme";

// Before the first frame, so the page never flashes the other theme.
applyTheme(readTheme());
loadBindings();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
