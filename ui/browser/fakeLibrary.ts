// A small in-memory catalog that answers the library's commands the way the
// native side does (filters, favourites, paging), for browser tests of the
// shell and the library screen.
import type { Scenario } from "./rig";

export interface FakeGame {
  id: string;
  name: string;
  consoleSlug: string;
  reportedSizeBytes: number | null;
  coverUrl: string | null;
  sourceStatus: "candidate";
  compatibility: "untested";
  active: boolean;
  favorite: boolean;
  installed: boolean;
  lastPlayedAt: string | null;
}

export const fakeConsoles = [
  { slug: "nes", name: "NES", family: "nintendo", emulator: "RetroArch", total: 0 },
  { slug: "snes", name: "Super Nintendo", family: "nintendo", emulator: "RetroArch", total: 0 },
  { slug: "gba", name: "Game Boy Advance", family: "nintendo", emulator: "RetroArch", total: 0 },
  { slug: "virtualboy", name: "Virtual Boy", family: "nintendo", emulator: "RetroArch", total: 0 },
  { slug: "psx", name: "PlayStation 1", family: "playstation", emulator: "RetroArch", total: 0 },
  { slug: "ps2", name: "PlayStation 2", family: "playstation", emulator: "PCSX2", total: 0 },
];

const names = [
  "Aventura no Castelo",
  "Batalha Estelar",
  "Corrida Turbo",
  "Dragão de Cristal",
  "Espada Lendária (Brasil)",
  "Fuga da Ilha",
  "Guerreiros do Gelo",
  "Herói do Tempo (Rev 1)",
  "Ilha Perdida",
  "Jornada Cósmica",
  "Kart Mágico",
  "Lenda do Vale",
];

export function makeGames(count: number, shape: (index: number) => Partial<FakeGame> = () => ({})): FakeGame[] {
  const slugs = ["nes", "snes", "gba", "psx", "ps2"];
  return Array.from({ length: count }, (_, index) => ({
    id: `g${String(index + 1).padStart(3, "0")}`,
    name: `${names[index % names.length]}${index >= names.length ? ` ${Math.floor(index / names.length) + 1}` : ""}`,
    consoleSlug: slugs[index % slugs.length]!,
    reportedSizeBytes: index % 7 === 3 ? null : (index + 1) * 37 * 1024 * 1024,
    coverUrl: null,
    sourceStatus: "candidate" as const,
    compatibility: "untested" as const,
    active: true,
    favorite: false,
    installed: false,
    lastPlayedAt: null,
    ...shape(index),
  }));
}

interface Query {
  query?: string;
  consoleSlug?: string;
  family?: string;
  favoritesOnly?: boolean;
  installedOnly?: boolean;
  installation?: string;
  size?: string;
  sort?: string;
  page: number;
  pageSize: number;
}

const fold = (text: string) =>
  text
    .normalize("NFD")
    .replace(/\p{M}/gu, "")
    .toLowerCase();

export class FakeLibrary {
  constructor(
    public games: FakeGame[],
    public syncedAt: string | null = "2026-10-05T14:00:00Z",
  ) {}

  consoles() {
    return fakeConsoles.map((entry) => ({
      ...entry,
      total: this.games.filter((game) => game.active && game.consoleSlug === entry.slug).length,
    }));
  }

  query(query: Query) {
    const family = (slug: string) => fakeConsoles.find((entry) => entry.slug === slug)?.family;
    let matches = this.games.filter(
      (game) =>
        (!query.query || fold(game.name).includes(fold(query.query))) &&
        (!query.consoleSlug || game.consoleSlug === query.consoleSlug) &&
        (!query.family || family(game.consoleSlug) === query.family) &&
        (!query.favoritesOnly || game.favorite) &&
        (!query.installedOnly || game.installed) &&
        (query.installation !== "installed" || game.installed) &&
        (query.installation !== "available" || !game.installed) &&
        (game.active || game.favorite || game.installed),
    );
    if (query.sort === "name-desc") matches = [...matches].sort((a, b) => b.name.localeCompare(a.name));
    else if (query.sort === "recently-played")
      matches = [...matches].sort((a, b) => (b.lastPlayedAt ?? "").localeCompare(a.lastPlayedAt ?? ""));
    else matches = [...matches].sort((a, b) => a.name.localeCompare(b.name));
    const start = (query.page - 1) * query.pageSize;
    return {
      totalBytes: matches.reduce((sum, game) => sum + (game.reportedSizeBytes ?? 0), 0),
      items: matches.slice(start, start + query.pageSize),
      total: matches.length,
      page: query.page,
      pageSize: query.pageSize,
    };
  }

  state() {
    return { revision: this.syncedAt ? "r1" : null, syncedAt: this.syncedAt, total: this.games.filter((g) => g.active).length };
  }

  scenario(extra: Scenario = {}): Scenario {
    return {
      catalog_state: () => this.state(),
      catalog_consoles: () => this.consoles(),
      catalog_sync: () => ({ changed: false, state: this.state() }),
      catalog_query: (args) => this.query(args!.query as Query),
      favorite_set: (args) => {
        const game = this.games.find((entry) => entry.id === args!.id);
        if (game) game.favorite = Boolean(args!.favorite);
        return null;
      },
      update_state: { value: { currentVersion: "0.1.0" } },
      download_list: { value: { jobs: [], concurrency: 2, sessions: [] } },
      ...extra,
    };
  }
}
