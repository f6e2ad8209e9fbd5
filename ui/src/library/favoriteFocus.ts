// Where the focus goes once the library shows a new page: back to the star
// (or the game in its place) after a favourite change, to the first game after
// a page turn, and to the last page when the total shrank under the page.
import { useEffect, useRef } from "react";
import type { CatalogQuery, GamePage, LibraryGame } from "../client/types";
import type { CatalogQueryLoader } from "./catalogQueryLoader";
import { pageCount } from "./query";
import { searchBox } from "./searchBox";

interface Remembered {
  control: HTMLElement;
  position: number;
  pageResult: GamePage | null;
  saved: boolean;
}

const gameControls = () => [...document.querySelectorAll<HTMLElement>(".library-content .game-open")];

function focusGameAt(position: number): void {
  const controls = gameControls();
  const target = controls[Math.min(position, controls.length - 1)] ?? searchBox();
  target?.focus();
}

interface FocusInputs {
  query: CatalogQuery;
  pageLoader: CatalogQueryLoader;
  favoriteBusy: string | null;
  dialogOpen: boolean;
  setPage: (page: number) => void;
}

export function useFavoriteFocus({ query, pageLoader, favoriteBusy, dialogOpen, setPage }: FocusInputs) {
  const remembered = useRef<Remembered | null>(null);
  const firstGamePending = useRef(false);
  const { page, loading, error } = pageLoader;

  useEffect(() => {
    if (loading || !page || page.page !== query.page) return;
    const last = pageCount(page.total);
    if (query.page > last) {
      firstGamePending.current = true;
      setPage(last);
      return;
    }
    const memory = remembered.current;
    if (error) {
      remembered.current = null;
    } else if (memory && memory.saved && favoriteBusy === null && page !== memory.pageResult) {
      remembered.current = null;
      const active = document.activeElement;
      const onNothing = active === null || active === document.body;
      if (!dialogOpen && (active === memory.control || onNothing)) {
        if (memory.control.isConnected) memory.control.focus();
        else focusGameAt(memory.position);
        firstGamePending.current = false;
      }
    }
    if (firstGamePending.current && !dialogOpen) {
      firstGamePending.current = false;
      focusGameAt(0);
    }
  }, [loading, page, error, query.page, favoriteBusy, dialogOpen, setPage]);

  return {
    // Called as a favourite change starts; remembers the control only when the
    // focus lies inside a game card or row.
    remember(game: LibraryGame) {
      const active = document.activeElement;
      if (!(active instanceof HTMLElement) || !active.closest(".game-card, .game-row")) return;
      const items = page?.items ?? [];
      const index = items.findIndex((item) => item.id === game.id);
      remembered.current = { control: active, position: Math.max(0, index), pageResult: page, saved: false };
    },
    saved() {
      if (remembered.current) remembered.current.saved = true;
    },
    forget() {
      remembered.current = null;
    },
    firstGameAfterTurn() {
      firstGamePending.current = true;
    },
  };
}
