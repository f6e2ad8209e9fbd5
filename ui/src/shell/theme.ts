import { useCallback, useEffect, useState } from "react";
import { appWindow, insideDesktopApp } from "../host/bridge";
import { pageStorage } from "../host/storage";

export type ThemePreference = "system" | "light" | "dark";

export const themeStorageKey = "launcher.theme";
const darkQuery = "(prefers-color-scheme: dark)";

// Stored as the bare value; anything but the two fixed themes follows the
// system, so a damaged or foreign value never leaves the page unthemed.
export function readTheme(storage = pageStorage): ThemePreference {
  try {
    const stored = storage().getItem(themeStorageKey);
    return stored === "light" || stored === "dark" ? stored : "system";
  } catch {
    console.warn("Não foi possível ler o tema salvo; usando o do sistema.");
    return "system";
  }
}

function systemIsDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(darkQuery).matches;
}

export function effectiveTheme(preference: ThemePreference): "light" | "dark" {
  if (preference === "system") return systemIsDark() ? "dark" : "light";
  return preference;
}

export function applyTheme(preference: ThemePreference, desktop: boolean = insideDesktopApp): void {
  document.documentElement.setAttribute("data-theme", effectiveTheme(preference));
  if (!desktop) return;
  const warn = () => console.warn("Não foi possível aplicar o tema à janela.");
  try {
    appWindow.setTheme(preference === "system" ? null : preference).catch(warn);
  } catch {
    warn();
  }
}

// The shell's one theme preference: applied whenever it changes and, while it
// follows the system, again on every change of the system's appearance.
export function useThemePreference(): [ThemePreference, (next: ThemePreference) => void] {
  const [value, setValue] = useState<ThemePreference>(() => readTheme());

  useEffect(() => {
    applyTheme(value);
    if (value !== "system" || typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(darkQuery);
    const follow = () => applyTheme("system");
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, [value]);

  const choose = useCallback((next: ThemePreference) => {
    try {
      window.localStorage.setItem(themeStorageKey, next);
    } catch {
      console.warn("Não foi possível salvar o tema; ele vale só até fechar o app.");
    }
    setValue(next);
  }, []);

  return [value, choose];
}
