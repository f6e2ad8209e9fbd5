import { render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { LibraryGame } from "../client/types";
import { ContinuePlaying } from "./ContinuePlaying";
import { GameCard, GameRow } from "./GameCard";

const now = new Date("2026-10-06T12:00:00Z");

const game = (overrides: Partial<LibraryGame> = {}): LibraryGame => ({
  id: "g1",
  name: "Estrela Lunar",
  consoleSlug: "snes",
  reportedSizeBytes: 4 * 1024 * 1024,
  coverUrl: null,
  sourceStatus: "candidate",
  compatibility: "verified",
  active: true,
  favorite: false,
  installed: false,
  lastPlayedAt: null,
  ...overrides,
});

const view = { consoleName: "Super Nintendo", busy: false, onOpen: vi.fn(), onFavorite: vi.fn() };

beforeEach(() => {
  vi.useFakeTimers({ now, toFake: ["Date"] });
});

afterEach(() => {
  vi.useRealTimers();
});

describe("library game views", () => {
  test("an inactive favourite's card says it left the catalog and still offers its star", () => {
    const { container } = render(<GameCard {...view} game={game({ active: false, favorite: true })} />);
    expect(container.querySelector(".game-card")!.className).toBe("game-card inactive");
    expect(container.querySelector(".card-meta")!.textContent).toBe("Super NintendoIndisponível no catálogo");
    const star = screen.getByRole("button", { name: "Remover Estrela Lunar dos favoritos" });
    expect(star.getAttribute("aria-pressed")).toBe("true");
  });

  test.each([
    { name: "not installed, never played", overrides: {}, played: "" },
    { name: "installed, never played", overrides: { installed: true }, played: "Nunca jogado" },
    {
      name: "played five minutes ago",
      overrides: { installed: true, lastPlayedAt: new Date(now.getTime() - 5 * 60_000).toISOString() },
      played: "Jogado há 5 min",
    },
  ])("a row's last-play cell: $name", ({ overrides, played }) => {
    const { container } = render(<GameRow {...view} game={game(overrides)} />);
    expect(container.querySelector(".row-played")!.textContent).toBe(played);
  });

  test("a tile of a game played five minutes ago is named by the game and the last play in lower case", () => {
    const played = game({ installed: true, lastPlayedAt: new Date(now.getTime() - 5 * 60_000).toISOString() });
    render(<ContinuePlaying games={[played]} consoleName={() => "Super Nintendo"} onOpen={vi.fn()} onShowInstalled={vi.fn()} />);
    expect(screen.getByTestId("continue-g1").getAttribute("aria-label")).toBe("Estrela Lunar, jogado há 5 min");
  });
});
