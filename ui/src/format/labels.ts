import type { DownloadStatus, EmulatorKind } from "../client/types";

export const downloadStatusLabels: Record<DownloadStatus, string> = {
  queued: "Na fila",
  downloading: "Baixando",
  paused: "Pausado",
  verifying: "Verificando",
  installing: "Instalando",
  ready: "Concluído",
  canceled: "Cancelado",
  error: "Falha",
};

export const emulatorKindLabels: Record<EmulatorKind, string> = {
  retroArch: "RetroArch",
  ppsspp: "PPSSPP",
  melonDs: "melonDS",
  azahar: "Azahar",
  dolphin: "Dolphin",
  pcsx2: "PCSX2",
  cemu: "Cemu",
  eden: "Eden",
  rpcs3: "RPCS3",
};

export const artHues: Readonly<Record<string, number>> = {
  nes: 356,
  fds: 20,
  snes: 262,
  sufami: 300,
  n64: 140,
  gb: 95,
  gbc: 186,
  gba: 248,
  gameandwatch: 40,
  virtualboy: 350,
  nds: 210,
  "3ds": 6,
  gamecube: 270,
  wii: 200,
  wiiu: 192,
  switch: 352,
  psx: 222,
  psp: 230,
  ps2: 214,
  ps3: 205,
};

export const defaultArtHue = 220;

export function artHue(slug: string): number {
  return Object.hasOwn(artHues, slug) ? (artHues[slug] as number) : defaultArtHue;
}
