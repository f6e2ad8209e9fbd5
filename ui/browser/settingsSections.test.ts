// The Atualizações and Emuladores sections in chromium against the fake host:
// polling on the page's own clock, the shell's preparation notices, files
// through the host's picker, and a screenshot of each state for review.
import { describe, expect, test } from "vitest";
import { clock, shoot } from "./common";
import { FakeLibrary, makeGames } from "./fakeLibrary";
import { browserRig, fail, type Scenario } from "./rig";

const rig = browserRig();

const release = {
  version: "0.2.0",
  notes: "Downloads retomam depois de reiniciar.\nNovo tema claro.\nCorreções na lista de emuladores.",
};

function updateState(change: Record<string, unknown> = {}) {
  return {
    currentVersion: "0.1.0",
    configured: true,
    phase: "available",
    release,
    downloadedBytes: 0,
    totalBytes: null,
    error: null,
    ...change,
  };
}

async function openSection(commands: Scenario, section: "updates" | "emulators", colorScheme: "dark" | "light" = "dark") {
  const library = new FakeLibrary(makeGames(4));
  const app = await rig.openApp({ commands: library.scenario(commands), clock, colorScheme, ready: ".game-card" });
  await app.page.getByTestId("nav-settings").click();
  await app.page.getByTestId(`settings-section-${section}`).click();
  return app;
}

describe("Atualizações", () => {
  test.each(["dark", "light"] as const)("a download polled to the end, in the %s theme", async (colorScheme) => {
    const download = { downloadedBytes: 0 };
    let phase = "available";
    // The download stays at 16 MiB, poll after poll, until the test has seen
    // it there and taken its picture; each poll adds 8 MiB, so a page slower
    // than one poll would otherwise never show that value.
    const heldAt = 16 * 1024 * 1024;
    let holding = true;
    const app = await openSection(
      {
        update_state: () => {
          if (phase === "downloading") {
            if (!holding || download.downloadedBytes !== heldAt) download.downloadedBytes += 8 * 1024 * 1024;
            if (download.downloadedBytes >= 48 * 1024 * 1024) phase = "verifying";
          } else if (phase === "verifying") {
            phase = "ready";
          }
          return updateState({ phase, totalBytes: 48 * 1024 * 1024, ...download });
        },
        update_download: () => {
          phase = "downloading";
          return updateState({ phase, totalBytes: 48 * 1024 * 1024 });
        },
      },
      "updates",
      colorScheme,
    );
    const { page, backend } = app;
    await page.getByText("Novidades do Launcher 0.2.0").waitFor();
    await shoot(page, `settings-updates-available-${colorScheme}`);
    await page.getByRole("button", { name: "Baixar atualização" }).click();
    await page.getByText("Baixando atualização…").waitFor();
    const bar = page.getByRole("progressbar", { name: "Download da atualização" });
    await expect.poll(() => bar.getAttribute("value")).toBe(String(heldAt));
    await shoot(page, `settings-updates-downloading-${colorScheme}`);
    holding = false;
    await page.getByText("Atualização verificada e pronta para instalar.").waitFor();
    await page.getByRole("button", { name: "Instalar e reiniciar" }).waitFor();
    const polls = backend.commandCalls("update_state");
    const gaps = polls.slice(2).map((call, index) => call.at - polls[index + 1]!.at);
    // A late interval tick followed by an on-time one leaves a short gap on a
    // loaded machine; polling on every answer would make most gaps short.
    const sorted = [...gaps].sort((a, b) => a - b);
    expect(sorted[Math.floor(sorted.length / 2)]).toBeGreaterThanOrEqual(400);
    const settled = polls.length;
    // That no poll comes is shown by none coming for a while: no state of the
    // page marks a timer that is gone.
    await page.waitForTimeout(1200);
    expect(backend.commandCalls("update_state").length).toBe(settled);
    expect(app.errors).toEqual([]);
  });

  test("an unknown size, a failure with its re-read, and an unconfigured channel", async () => {
    let failNext = false;
    const app = await openSection(
      {
        update_state: () =>
          failNext
            ? updateState({ phase: "failed", error: { code: "UPDATE_SIGNATURE", message: "A assinatura da atualização não confere." } })
            : updateState({ phase: "downloading", downloadedBytes: 3 * 1024 * 1024 }),
        update_cancel: () => {
          failNext = true;
          throw fail("UPDATE_CANCEL", "Não foi possível cancelar o download.");
        },
      },
      "updates",
    );
    const { page } = app;
    const bar = page.getByRole("progressbar", { name: "Download da atualização" });
    await bar.waitFor();
    expect(await bar.getAttribute("value")).toBeNull();
    expect(await page.locator(".update-details .download-metrics").textContent()).toBe("3 MiB");
    await page.getByRole("button", { name: "Cancelar" }).click();
    await page.getByRole("alert").getByText("Não foi possível cancelar o download.").waitFor();
    await page.getByRole("button", { name: "Baixar novamente" }).waitFor();
    await shoot(page, "settings-updates-error");

    const plain = await openSection({ update_state: () => updateState({ configured: false, phase: "idle", release: null }) }, "updates");
    await plain.page.getByText("Canal de atualização ainda não configurado.").waitFor();
    expect(await plain.page.getByRole("button", { name: "Verificar atualização" }).isDisabled()).toBe(true);
    expect(app.errors).toEqual([]);
  });
});

const packages = [
  { id: "retroarch-linux", name: "RetroArch", version: "1.19.1", sizeBytes: 187 * 1024 * 1024 },
  { id: "nestopia-core", name: "Core Nestopia", version: "1.52", sizeBytes: 2 * 1024 * 1024 },
];

function profiles(ready: Set<string>, registered: string | null) {
  const entry = (id: string, kind: string, change: Record<string, unknown> = {}, rest: Record<string, unknown> = {}) => ({
    profile: {
      id,
      consoleSlug: id,
      kind,
      version: kind === "dolphin" ? "2503" : "1.19.1",
      coreName: kind === "retroArch" ? "nestopia" : null,
      systemFiles: [],
      inputNotes: [],
      experimental: false,
      ...change,
    },
    registration: registered && id === "nes" ? { binary: registered, core: null, dataDirectory: "/home/jogador/.local/share/launcher/saves/nes", memstickDirectory: null } : null,
    status: ready.has(id)
      ? { ready: true, issues: [] }
      : { ready: false, issues: [{ code: "EMULATOR_MISSING", message: "O emulador deste console ainda não foi preparado." }] },
    packages: kind === "retroArch" ? packages : [],
    canConfigure: true,
    ...rest,
  });
  return [
    entry("nes", "retroArch", { inputNotes: ["Select + Start abre o menu rápido."] }),
    entry("snes", "retroArch"),
    entry("psp", "ppsspp", { coreName: null }),
    entry("gamecube", "dolphin"),
    entry("wii", "dolphin", { experimental: true }),
    entry("ps2", "pcsx2", { systemFiles: [{ name: "SCPH-70012.bin" }] }),
  ];
}

describe("Emuladores", () => {
  test.each(["dark", "light"] as const)("a preparation cancelled from the shell, in the %s theme", async (colorScheme) => {
    const ready = new Set<string>(["snes"]);
    const app = await openSection(
      {
        emulator_profiles: () => profiles(ready, null),
        emulator_package_cancel: () => null,
      },
      "emulators",
      colorScheme,
    );
    const { page, backend } = app;
    await page.getByText("1 de 6 preparados").waitFor();
    await page.getByText("O que falta").waitFor();
    await shoot(page, `settings-emulators-${colorScheme}`);

    const preparation = backend.hold("emulator_package_prepare");
    await page.getByTestId("prepare-emulator").click();
    const notice = page.getByText("Preparando emulador de NES… Você pode continuar na biblioteca.");
    await notice.waitFor();
    expect(await page.getByTestId("prepare-emulator").textContent()).toBe("Preparando…");
    expect(await page.getByTestId("profile-nes").locator(".status-dot").getAttribute("class")).toBe("status-dot working");
    await shoot(page, `settings-emulators-preparing-${colorScheme}`);
    await page.getByRole("button", { name: "Cancelar preparação" }).click();
    const pending = page.getByRole("button", { name: "Cancelando…" });
    await pending.waitFor();
    expect(await pending.getAttribute("aria-disabled")).toBe("true");
    preparation.reject(fail("DOWNLOAD_CANCELED", "Download cancelado."));
    await page.getByText("Preparação cancelada.").waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
    await expect.poll(() => backend.commandCalls("emulator_profiles").length).toBeGreaterThanOrEqual(2);
    await page.getByRole("button", { name: "Fechar aviso de preparação" }).click();
    await expect.poll(() => page.getByText("Preparação cancelada.").count()).toBe(0);
    expect(backend.commandCalls("emulator_package_prepare").map((call) => call.args)).toEqual([
      { profileId: "nes", sources: null },
    ]);
    expect(app.errors).toEqual([]);
  });

  test("the host's picker fills the executable, and a failed preparation stays until closed", async () => {
    let registered: string | null = null;
    const app = await openSection(
      {
        emulator_profiles: () => profiles(new Set(), registered),
        emulator_register: (args) => {
          registered = String(args!.binary);
          return {};
        },
        emulator_package_prepare: () => {
          throw fail("PACKAGE_BUSY", "Outra preparação de emulador está em andamento.");
        },
      },
      "emulators",
    );
    const { page, backend } = app;
    backend.onOperation("dialog.open", () => "/usr/lib/libretro/nestopia_libretro.so");
    await page.getByTestId("profile-psp").click();
    await page.getByText("Usar emulador já instalado").click();
    backend.onOperation("dialog.open", () => "/usr/games/PPSSPPSDL");
    await page.getByRole("button", { name: "Escolher" }).click();
    await expect.poll(() => page.getByLabel("Executável do emulador").inputValue()).toBe("/usr/games/PPSSPPSDL");
    expect(backend.operationCalls("dialog.open").at(-1)!.args).toEqual({ title: "Selecionar emulador", multiple: false });
    await page.getByTestId("settings-result").getByText("Arquivo selecionado.").waitFor();
    backend.onOperation("dialog.open", () => null);
    await page.getByRole("button", { name: "Escolher" }).click();
    await page.getByText("Seleção cancelada.").waitFor();

    await page.getByTestId("profile-nes").click();
    expect(await page.getByText("Usar emulador já instalado").locator("..").getAttribute("open")).toBeNull();
    await page.getByTestId("prepare-emulator").click();
    await page.getByRole("alert").getByText("Outra preparação de emulador está em andamento.").waitFor();
    await page.getByRole("button", { name: "Abrir biblioteca" }).click();
    await page.getByRole("alert").getByText("Outra preparação de emulador está em andamento.").waitFor();
    await page.getByRole("alert").getByRole("button", { name: "Fechar" }).click();
    await expect.poll(() => page.getByRole("alert").count()).toBe(0);
    expect(app.errors).toEqual([]);
  });

  test("a failed list read offers the read again, and the list shows once it succeeds", async () => {
    let failing = true;
    const app = await openSection(
      {
        emulator_profiles: () => {
          if (failing) throw fail("STORE_READ", "Não foi possível ler a biblioteca.");
          return profiles(new Set(["snes"]), null);
        },
      },
      "emulators",
    );
    const { page, backend } = app;
    const alert = page.getByRole("alert");
    await alert.getByText("Não foi possível ler a biblioteca.").waitFor();
    expect(await page.getByText("Carregando emuladores…").count()).toBe(0);
    expect(await page.locator(".skeleton-profile").count()).toBe(0);
    await shoot(page, "settings-emulators-list-failed");
    const reads = backend.commandCalls("emulator_profiles").length;
    await alert.getByRole("button", { name: "Tentar novamente" }).click();
    await expect.poll(() => backend.commandCalls("emulator_profiles").length).toBe(reads + 1);
    await page.getByRole("alert").getByText("Não foi possível ler a biblioteca.").waitFor();
    failing = false;
    await page.getByRole("alert").getByRole("button", { name: "Tentar novamente" }).click();
    await page.getByText("1 de 6 preparados").waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(await page.getByTestId("profile-nes").getAttribute("aria-pressed")).toBe("true");
    expect(app.errors).toEqual([]);
  });

  test("the details send the user here with the game's console chosen and scrolled into view", async () => {
    const library = new FakeLibrary(makeGames(6, () => ({ installed: true })));
    const ps2Game = library.games.find((game) => game.consoleSlug === "ps2")!;
    const many = ["nes", "fds", "snes", "sufami", "n64", "gb", "gbc", "gba", "gameandwatch", "virtualboy", "psx", "psp", "nds", "3ds"];
    const list = [
      ...many.map((id) => ({ ...profiles(new Set(), null)[1]!, profile: { ...profiles(new Set(), null)[1]!.profile, id, consoleSlug: id } })),
      ...profiles(new Set(), null).slice(2),
    ];
    const app = await rig.openApp({
      commands: library.scenario({
        emulator_profiles: () => list,
        game_state: {
          value: {
            installed: true,
            canInstall: false,
            preparation: { ready: false, issues: [{ code: "SYSTEM_FILE_MISSING", message: "Falta a BIOS." }] },
            issue: null,
            history: [],
          },
        },
      }),
      clock,
      viewport: { width: 1280, height: 720 },
      ready: ".game-card",
    });
    const { page } = app;
    await page.getByTestId(`game-${ps2Game.id}`).click();
    await page.getByRole("button", { name: "Preparar emulador" }).click();
    const entry = page.getByTestId("profile-ps2");
    await entry.waitFor();
    expect(await entry.getAttribute("aria-pressed")).toBe("true");
    await page.getByText("Importar BIOS").waitFor();
    const inside = await page.evaluate(() => {
      const listBox = document.querySelector(".profile-list")!.getBoundingClientRect();
      const entryBox = document.querySelector("[data-testid='profile-ps2']")!.getBoundingClientRect();
      const element = document.querySelector(".profile-list")!;
      const scrolled = element.scrollTop;
      const atEnd = Math.abs(element.scrollHeight - element.clientHeight - scrolled) < 1;
      const sixBelow = Math.abs(entryBox.top - listBox.top - 6) < 1;
      return { scrolled, visible: entryBox.top >= listBox.top && entryBox.bottom <= listBox.bottom, placed: sixBelow || atEnd };
    });
    expect(inside.scrolled).toBeGreaterThan(0);
    expect(inside.visible).toBe(true);
    expect(inside.placed).toBe(true);
    expect(app.errors).toEqual([]);
  });
});
