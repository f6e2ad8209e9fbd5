import type { Family } from "./types";

export interface ConsoleTableEntry {
  slug: string;
  name: string;
  family: Family;
  block: 1 | 2 | 3;
  emulator: string;
  expectedWithUrl: number;
}

// The twenty consoles in their fixed order. Screens use only the order (to
// sort the consoles of a family); every name shown comes from the catalog.
export const consoleTable: readonly ConsoleTableEntry[] = [
  { slug: "nes", name: "NES", family: "nintendo", block: 1, emulator: "RetroArch", expectedWithUrl: 877 },
  { slug: "fds", name: "Famicom Disk System", family: "nintendo", block: 1, emulator: "RetroArch", expectedWithUrl: 167 },
  { slug: "snes", name: "Super Nintendo", family: "nintendo", block: 1, emulator: "RetroArch", expectedWithUrl: 865 },
  { slug: "sufami", name: "Sufami Turbo", family: "nintendo", block: 1, emulator: "RetroArch", expectedWithUrl: 13 },
  { slug: "n64", name: "Nintendo 64", family: "nintendo", block: 1, emulator: "RetroArch", expectedWithUrl: 312 },
  { slug: "gb", name: "Game Boy", family: "nintendo", block: 1, emulator: "RetroArch", expectedWithUrl: 596 },
  { slug: "gbc", name: "Game Boy Color", family: "nintendo", block: 1, emulator: "RetroArch", expectedWithUrl: 540 },
  { slug: "gba", name: "Game Boy Advance", family: "nintendo", block: 1, emulator: "RetroArch", expectedWithUrl: 999 },
  { slug: "gameandwatch", name: "Game & Watch", family: "nintendo", block: 1, emulator: "RetroArch", expectedWithUrl: 49 },
  { slug: "virtualboy", name: "Virtual Boy", family: "nintendo", block: 1, emulator: "RetroArch", expectedWithUrl: 14 },
  { slug: "psx", name: "PlayStation 1", family: "playstation", block: 1, emulator: "RetroArch", expectedWithUrl: 637 },
  { slug: "psp", name: "PSP", family: "playstation", block: 1, emulator: "PPSSPP", expectedWithUrl: 382 },
  { slug: "nds", name: "Nintendo DS", family: "nintendo", block: 2, emulator: "melonDS", expectedWithUrl: 68 },
  { slug: "3ds", name: "Nintendo 3DS", family: "nintendo", block: 2, emulator: "Azahar", expectedWithUrl: 70 },
  { slug: "gamecube", name: "GameCube", family: "nintendo", block: 2, emulator: "Dolphin", expectedWithUrl: 304 },
  { slug: "wii", name: "Wii", family: "nintendo", block: 2, emulator: "Dolphin", expectedWithUrl: 804 },
  { slug: "ps2", name: "PlayStation 2", family: "playstation", block: 2, emulator: "PCSX2", expectedWithUrl: 1233 },
  { slug: "wiiu", name: "Wii U", family: "nintendo", block: 3, emulator: "Cemu", expectedWithUrl: 120 },
  { slug: "switch", name: "Switch", family: "nintendo", block: 3, emulator: "Adaptador específico", expectedWithUrl: 112 },
  { slug: "ps3", name: "PlayStation 3", family: "playstation", block: 3, emulator: "RPCS3", expectedWithUrl: 2 },
];

// Position of a console in the table; unknown slugs sort after all known ones.
export function consoleOrder(slug: string): number {
  const index = consoleTable.findIndex((entry) => entry.slug === slug);
  return index === -1 ? consoleTable.length : index;
}
