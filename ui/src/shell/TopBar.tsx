import { useEffect, useRef, useState, type RefObject } from "react";
import type { CatalogState } from "../client/types";
import { parseTime } from "../format/format";
import { Icon } from "../widgets/Icon";
import { IconButton } from "../widgets/IconButton";

const syncDateFormat = new Intl.DateTimeFormat("pt-BR", { day: "2-digit", month: "2-digit", year: "numeric" });

// Nothing until the stored state has been read: a state not read yet says
// nothing about whether the catalog was ever synchronised.
export function syncText(state: CatalogState | null): string {
  if (!state) return "";
  const time = state.syncedAt ? parseTime(state.syncedAt) : null;
  return time ? `Atualizado ${syncDateFormat.format(time)}` : "Catálogo ainda não sincronizado";
}

const reducedMotion = () =>
  typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

// The spinner keeps turning until the end of its current turn, so it never
// stops at an angle; with reduced motion it stops at once.
export function useSpinningIcon(syncing: boolean): [boolean, RefObject<HTMLSpanElement | null>] {
  const [spinning, setSpinning] = useState(syncing);
  const icon = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (syncing) {
      // eslint-disable-next-line react-hooks/set-state-in-effect -- the spinner's end waits for the icon's animation, an outside event; its start goes with it
      setSpinning(true);
      return;
    }
    const element = icon.current;
    if (!element || reducedMotion() || element.getAnimations?.().length === 0) {
      setSpinning(false);
      return;
    }
    const stop = () => setSpinning(false);
    element.addEventListener("animationiteration", stop, { once: true });
    return () => element.removeEventListener("animationiteration", stop);
  }, [syncing]);
  return [spinning, icon];
}

interface TopBarProps {
  title: string;
  catalogState: CatalogState | null;
  syncing: boolean;
  onSync: () => void;
  onFullscreen: () => void;
}

export function TopBar({ title, catalogState, syncing, onSync, onFullscreen }: TopBarProps) {
  const [spinning, icon] = useSpinningIcon(syncing);
  return (
    <header className="topbar">
      <div className="breadcrumb">{title}</div>
      <div className="sync-area">
        <span>{syncText(catalogState)}</span>
        <button
          type="button"
          className="icon-button sync-button"
          aria-label="Atualizar catálogo"
          title="Atualizar catálogo"
          aria-disabled={syncing ? "true" : undefined}
          onClick={() => {
            if (!syncing) onSync();
          }}
        >
          <span ref={icon} className={spinning ? "spinning" : undefined}>
            <Icon name="refresh" />
          </span>
        </button>
        <IconButton label="Alternar tela cheia" icon="fullscreen" title="Tela cheia (F11)" onClick={onFullscreen} />
      </div>
    </header>
  );
}
