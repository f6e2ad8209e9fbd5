// A page of every shared widget in its states, for looking at the design in
// both themes and for browser tests of the widgets. Never part of the
// application's bundle. `?theme=light` selects the light theme.
import "../src/styles/index.css";
import "./gallery.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Gallery } from "./Gallery";

const theme = new URLSearchParams(location.search).get("theme");
document.documentElement.setAttribute("data-theme", theme === "light" ? "light" : "dark");

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Gallery />
    </StrictMode>,
  );
}
