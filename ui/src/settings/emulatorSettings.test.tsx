import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import type { DownloadSnapshot, EmulatorProfile, ProfileState, Session } from "../client/types";
import { held } from "../testing/held";
import { installRecordingShim, type Answer } from "../testing/recordingShim";
import { EmulatorSettings, executableFromChoice } from "./EmulatorSettings";
import {
  createPreparationStore,
  initialPreparation,
  type PreparationController,
  type PreparationState,
} from "./preparationController";

function profile(id: string, change: Partial<EmulatorProfile> = {}, rest: Partial<ProfileState> = {}): ProfileState {
  return {
    profile: {
      id,
      consoleSlug: id,
      kind: "retroArch",
      version: "1.19.1",
      coreName: null,
      systemFiles: [],
      inputNotes: [],
      experimental: false,
      ...change,
    },
    registration: null,
    status: { ready: false, issues: [] },
    packages: [],
    canConfigure: true,
    ...rest,
  };
}

const packages = [
  { id: "retroarch", name: "RetroArch", version: "1.19.1", sizeBytes: 1024 },
  { id: "core", name: "Core Nestopia", version: "1.0", sizeBytes: 2048 },
];

const idle: PreparationController = {
  ...initialPreparation,
  prepare: () => undefined,
  cancel: () => undefined,
  dismiss: () => undefined,
};

function session(id: string, profileId: string, change: Partial<Session> = {}): Session {
  return { id, gameId: null, profileId, purpose: "game", status: "running", startedAt: "", error: null, exitCode: null, ...change };
}

const snapshotOf = (sessions: Session[]): DownloadSnapshot => ({ jobs: [], concurrency: 2, sessions });

function setup(answers: Record<string, Answer>, pick: (string | null)[] = []) {
  const recording = installRecordingShim(answers);
  recording.shim.pickFile = async (options) => {
    recording.operations.push({ name: "pickFile", args: [options] });
    return pick.shift() ?? null;
  };
  return recording;
}

const settle = () => act(async () => {
  await new Promise((resolve) => setTimeout(resolve, 0));
});
const byName = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const reads = (calls: { command: string }[]) => calls.filter((call) => call.command === "emulator_profiles").length;

afterEach(cleanup);

describe("the preparation controller", () => {
  function store(prepare: () => Promise<unknown>, cancel: () => Promise<unknown> = async () => null) {
    const made = createPreparationStore({ prepare, cancel });
    const seen: PreparationState[] = [];
    made.subscribe(() => seen.push(made.read()));
    return { made, seen };
  }

  test.each([
    ["success", () => Promise.resolve(null), { notice: "Emulador registrado. Confira os requisitos do console em Configurações.", error: null }],
    ["canceled", () => Promise.reject({ code: "DOWNLOAD_CANCELED", message: "x" }), { notice: "Preparação cancelada.", error: null }],
    ["failure", () => Promise.reject({ code: "PACKAGE_BUSY", message: "Outra preparação em andamento." }), { notice: null, error: { code: "PACKAGE_BUSY", message: "Outra preparação em andamento." } }],
  ] as const)("%s: the ending and a revision that always moves", async (_name, prepare, expected) => {
    const { made } = store(prepare);
    const running = made.prepare("nes", null);
    expect(made.read()).toMatchObject({ busy: true, profileId: "nes", revision: 0 });
    await running;
    expect(made.read()).toMatchObject({ busy: false, canceling: false, revision: 1, ...expected });
    made.dismiss();
    expect(made.read()).toMatchObject({ notice: null, error: null });
  });

  test("a second prepare while one runs is ignored; the cancel stays pending until the preparation ends", async () => {
    const first = held();
    let prepares = 0;
    let cancels = 0;
    const { made } = store(
      () => {
        prepares += 1;
        return first.promise;
      },
      async () => {
        cancels += 1;
      },
    );
    const running = made.prepare("nes", null);
    void made.prepare("snes", null);
    expect(prepares).toBe(1);
    await made.cancel();
    await made.cancel();
    expect(cancels).toBe(1);
    expect(made.read().canceling).toBe(true);
    first.reject({ code: "DOWNLOAD_CANCELED", message: "Cancelado." });
    await running;
    expect(made.read()).toMatchObject({ canceling: false, busy: false, notice: "Preparação cancelada.", profileId: "nes" });
  });

  test("a failing cancel becomes the error and clears the pending state; nothing to cancel does nothing", async () => {
    const first = held();
    let cancels = 0;
    const { made } = store(
      () => first.promise,
      async () => {
        cancels += 1;
        throw { code: "NOT_RUNNING", message: "Nada a cancelar." };
      },
    );
    await made.cancel();
    expect(cancels).toBe(0);
    const running = made.prepare("nes", null);
    await made.cancel();
    expect(made.read()).toMatchObject({ canceling: false, busy: true, error: { code: "NOT_RUNNING", message: "Nada a cancelar." } });
    first.resolve(null);
    await running;
  });
});

describe("the emulators section", () => {
  test("'Importar e preparar' waits for a file per package and sends them in package order", async () => {
    const prepared: unknown[][] = [];
    const controller = { ...idle, prepare: (...args: unknown[]) => void prepared.push(args) } as PreparationController;
    const { operations } = setup(
      { emulator_profiles: () => [profile("nes", {}, { packages })] },
      ["/tmp/core.zip", null, "/tmp/retroarch.zip"],
    );
    render(<EmulatorSettings profileId="nes" consoles={[]} snapshot={null} refresh={() => undefined} preparation={controller} />);
    await settle();
    expect(screen.getByText("0 de 1 preparados").className).toBe("settings-count");
    expect(screen.getByText(/^Baixa os pacotes oficiais da versão indicada \(3 KiB\)/)).toBeTruthy();
    const importButton = byName("Importar e preparar");
    expect(importButton.disabled).toBe(true);
    fireEvent.click(byName("Selecionar pacote Core Nestopia"));
    await settle();
    expect(screen.getByTestId("settings-result").textContent).toBe(
      "Pacote selecionado. A integridade será verificada ao preparar.",
    );
    expect(importButton.disabled).toBe(true);
    fireEvent.click(byName("Selecionar pacote RetroArch"));
    await settle();
    expect(screen.getByTestId("settings-result").textContent).toBe("Seleção cancelada.");
    fireEvent.click(byName("Selecionar pacote RetroArch"));
    await settle();
    expect(importButton.disabled).toBe(false);
    fireEvent.click(importButton);
    expect(prepared).toEqual([
      [
        "nes",
        [
          { packageId: "retroarch", source: "/tmp/retroarch.zip" },
          { packageId: "core", source: "/tmp/core.zip" },
        ],
      ],
    ]);
    expect(operations.map((entry) => entry.args[0])).toEqual([
      { title: "Selecionar pacote do emulador", multiple: false },
      { title: "Selecionar pacote do emulador", multiple: false },
      { title: "Selecionar pacote do emulador", multiple: false },
    ]);
  });

  test("a GameCube session blocks the Wii profile", async () => {
    const dolphin = { kind: "dolphin" as const, version: "2503" };
    setup({
      emulator_profiles: () => [
        profile("gamecube", dolphin, { packages }),
        profile("wii", { ...dolphin, systemFiles: [{ name: "keys.bin" }] }, { packages }),
      ],
    });
    render(
      <EmulatorSettings
        profileId="wii"
        consoles={[]}
        snapshot={snapshotOf([session("s1", "gamecube")])}
        refresh={() => undefined}
        preparation={idle}
      />,
    );
    await settle();
    const detail = screen.getByTestId("profile-detail");
    expect(screen.getByTestId("prepare-emulator").getAttribute("aria-disabled")).toBe("true");
    expect(within(detail).getByRole("button", { name: "Verificar novamente" })).toHaveProperty("disabled", true);
    expect(within(detail).getByRole("button", { name: "Importar arquivo de sistema" })).toHaveProperty("disabled", true);
    expect(within(detail).getByRole("button", { name: "Encerrar jogo" })).toHaveProperty("disabled", false);
  });

  test("a session that ends reads the list again, resets a typed path and turns the stop button back", async () => {
    const registration = { binary: "/opt/ra/retroarch", core: null, dataDirectory: "/saves/nes", memstickDirectory: null };
    const { calls } = setup({
      emulator_profiles: () => [
        profile("nes", {}, { registration }),
        profile("ps2", { kind: "pcsx2" }, { packages }),
      ],
    });
    const props = { consoles: [{ slug: "nes", name: "NES", family: "nintendo" as const, emulator: "RetroArch", total: 1 }], refresh: () => undefined, preparation: idle };
    const view = render(<EmulatorSettings profileId="nes" snapshot={snapshotOf([session("s1", "nes")])} {...props} />);
    await settle();
    expect(reads(calls)).toBe(1);
    const field = screen.getByLabelText("Executável do emulador") as HTMLInputElement;
    expect(field.value).toBe("/opt/ra/retroarch");
    fireEvent.change(field, { target: { value: "/typed" } });
    expect(field.value).toBe("/typed");
    expect(screen.getByText("/saves/nes").className).toBe("file-path");
    view.rerender(<EmulatorSettings profileId="nes" snapshot={snapshotOf([session("s1", "nes", { status: "exited" })])} {...props} />);
    await settle();
    expect(reads(calls)).toBe(2);
    expect((screen.getByLabelText("Executável do emulador") as HTMLInputElement).value).toBe("/opt/ra/retroarch");

    fireEvent.click(screen.getByTestId("profile-ps2"));
    view.rerender(
      <EmulatorSettings profileId="nes" snapshot={snapshotOf([session("s2", "ps2", { purpose: "configuration" })])} {...props} />,
    );
    await settle();
    expect(byName("Encerrar configuração").disabled).toBe(false);
    view.rerender(<EmulatorSettings profileId="nes" snapshot={snapshotOf([])} {...props} />);
    await settle();
    expect(byName("Abrir configuração").disabled).toBe(false);
    expect(byName("Importar BIOS").disabled).toBe(false);
    expect(screen.getByText("Use os arquivos do seu próprio console. O Launcher não fornece BIOS, chaves nem firmware.")).toBeTruthy();
  });

  test("registration, system files and a failing list read", async () => {
    let fail = true;
    const { calls } = setup(
      {
        emulator_profiles: () => {
          if (fail) {
            fail = false;
            throw { code: "STORE_FAILED", message: "Falha ao ler." };
          }
          return [profile("psp", { kind: "ppsspp", systemFiles: [{ name: "font.pgf" }] })];
        },
        emulator_register: () => ({}),
        system_file_import: () => "font.pgf",
      },
      ["/Applications/PPSSPP.app", "/home/u/font.pgf"],
    );
    render(<EmulatorSettings profileId="psp" consoles={[]} snapshot={null} refresh={() => undefined} preparation={idle} />);
    await settle();
    // A failed first read is not left looking as if it still loads.
    expect(within(screen.getByRole("alert")).getByText("Falha ao ler.")).toBeTruthy();
    expect(screen.queryByText("Carregando emuladores…")).toBeNull();
    fireEvent.click(byName("Tentar novamente"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("Carregando emuladores…")).toBeTruthy();
    await settle();
    expect(reads(calls)).toBe(2);
    expect(byName("Verificar e salvar").disabled).toBe(true);
    const choose = byName("Escolher");
    choose.focus();
    fireEvent.click(choose);
    await settle();
    expect((screen.getByLabelText("Executável do emulador") as HTMLInputElement).value).toBe(
      "/Applications/PPSSPP.app/Contents/MacOS/PPSSPPSDL",
    );
    expect(document.activeElement).toBe(choose);
    fireEvent.click(byName("Verificar e salvar"));
    await settle();
    expect(calls.find((call) => call.command === "emulator_register")!.args).toEqual({
      profileId: "psp",
      binary: "/Applications/PPSSPP.app/Contents/MacOS/PPSSPPSDL",
      core: null,
      version: "1.19.1",
    });
    expect(screen.getByTestId("settings-result").textContent).toBe("Emulador registrado e verificado.");
    expect(screen.getByText("Arquivos necessários: font.pgf. O Launcher não fornece BIOS, chaves nem firmware.")).toBeTruthy();
    fireEvent.click(byName("Importar arquivo de sistema"));
    await settle();
    expect(screen.getByTestId("settings-result").textContent).toBe("font.pgf importado. Confira as pendências deste console.");
    expect(calls.find((call) => call.command === "system_file_import")!.args).toEqual({
      profileId: "psp",
      source: "/home/u/font.pgf",
    });
  });

  test.each([
    ["/Applications/RetroArch.app", "retroArch", "/Applications/RetroArch.app/Contents/MacOS/RetroArch"],
    ["/Applications/PPSSPP.app", "ppsspp", "/Applications/PPSSPP.app/Contents/MacOS/PPSSPPSDL"],
    ["/usr/bin/retroarch", "retroArch", "/usr/bin/retroarch"],
  ] as const)("a chosen %s for %s becomes %s", (path, kind, expected) => {
    expect(executableFromChoice(path, profile("x", { kind }))).toBe(expected);
  });
});
