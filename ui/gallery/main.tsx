// A page of every shared widget in its states, for looking at the design in
// both themes and for browser tests of the widgets. Never part of the
// application's bundle. `?theme=light` selects the light theme; `?shell` shows
// the whole shell with its input callbacks on the window.
import "../src/styles/index.css";
import "./gallery.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import type { InputCallbacks } from "../src/input/inputRouter";
import { AppShell } from "../src/shell/AppShell";
import { Gallery } from "./Gallery";
import { loadBindings } from "../src/input/bindings";

declare global {
  interface Window {
    // The shell's input callbacks, for browser tests that act as the input
    // router (the gamepad's accept on the search box opens the keyboard).
    __inputCallbacks?: InputCallbacks;
  }
}

loadBindings();
const parameters = new URLSearchParams(location.search);
const theme = parameters.get("theme");
document.documentElement.setAttribute("data-theme", theme === "light" ? "light" : "dark");

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      {parameters.has("shell") ? (
        <AppShell desktop onInputCallbacks={(callbacks) => (window.__inputCallbacks = callbacks)} />
      ) : (
        <Gallery />
      )}
    </StrictMode>,
  );
}
