// Answers for the settings sections' commands, shared by the browser suites
// that walk every screen.
import type { Scenario } from "./rig";

export function settingsScenario(): Scenario {
  return {
    access_state: { value: { apiUrl: "https://catalogo.launcher.test", credentialSaved: true, requiresCredential: true } },
    update_state: {
      value: {
        currentVersion: "0.1.0",
        configured: true,
        phase: "downloading",
        release: { version: "0.2.0", notes: "Downloads retomam depois de reiniciar.\nNovo tema claro." },
        downloadedBytes: 10 * 1024 * 1024,
        totalBytes: 48 * 1024 * 1024,
        error: null,
      },
    },
    emulator_profiles: {
      value: [
        {
          profile: {
            id: "nes",
            consoleSlug: "nes",
            kind: "retroArch",
            version: "1.19.1",
            coreName: "nestopia",
            systemFiles: [{ name: "disksys.rom" }],
            inputNotes: ["Select + Start abre o menu rápido."],
            experimental: true,
          },
          registration: {
            binary: "/usr/bin/retroarch",
            core: "/usr/lib/libretro/nestopia_libretro.so",
            dataDirectory: "/home/jogador/.local/share/launcher/saves/nes",
            memstickDirectory: null,
          },
          status: { ready: false, issues: [{ code: "SYSTEM_FILE_MISSING", message: "Falta o arquivo disksys.rom." }] },
          packages: [{ id: "ra", name: "RetroArch", version: "1.19.1", sizeBytes: 187 * 1024 * 1024 }],
          canConfigure: true,
        },
        {
          profile: {
            id: "ps2",
            consoleSlug: "ps2",
            kind: "pcsx2",
            version: "2.2.0",
            coreName: null,
            systemFiles: [],
            inputNotes: [],
            experimental: false,
          },
          registration: null,
          status: { ready: true, issues: [] },
          packages: [],
          canConfigure: true,
        },
      ],
    },
  };
}
