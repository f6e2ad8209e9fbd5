import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import type { ConsoleSummary, DownloadSnapshot, GameState, LibraryGame, NamedDownload, Session } from "../client/types";
import { held } from "../testing/held";
import { installRecordingShim as host } from "../testing/recordingShim";
import { GameDetails, type GameDetailsProps } from "./GameDetails";

const game: LibraryGame = {
  id: "g1",
  name: "Herói do Tempo",
  consoleSlug: "n64",
  reportedSizeBytes: 32 * 1024 * 1024,
  coverUrl: null,
  sourceStatus: "candidate",
  compatibility: "verified",
  active: true,
  favorite: false,
  installed: false,
  lastPlayedAt: null,
};

const n64: ConsoleSummary = { slug: "n64", name: "Nintendo 64", family: "nintendo", emulator: "RetroArch", total: 3 };

const emptySnapshot: DownloadSnapshot = { jobs: [], concurrency: 2, sessions: [] };

const downloading: NamedDownload = {
  id: "j1",
  gameId: "g1",
  status: "downloading",
  downloadedBytes: 0,
  totalBytes: null,
  bytesPerSecond: 0,
  error: null,
  name: game.name,
  consoleSlug: "n64",
  coverUrl: null,
  addedAt: "2026-10-05T14:00:00Z",
  updatedAt: "2026-10-05T14:00:00Z",
};

const running: Session = { id: "s1", gameId: "g1", status: "running", startedAt: "2026-10-05T17:05:00Z", error: null, exitCode: null };

const notInstalled: GameState = { installed: false, canInstall: true, preparation: null, issue: null, history: [] };
const installed = (ready: boolean, history: Session[] = []): GameState => ({
  installed: true,
  canInstall: false,
  preparation: {
    ready,
    issues: ready ? [] : [{ code: "SYSTEM_FILE_MISSING", message: "Falta o arquivo de sistema." }],
  },
  issue: null,
  history,
});

function details(overrides: Partial<GameDetailsProps> = {}) {
  const props: GameDetailsProps = {
    game,
    console: n64,
    favoriteBusy: false,
    shellError: null,
    snapshot: emptySnapshot,
    refresh: vi.fn(async () => undefined),
    trigger: null,
    onClose: vi.fn(),
    onFavorite: vi.fn(),
    showDownloads: vi.fn(),
    prepareEmulator: vi.fn(),
    ...overrides,
  };
  return { props, view: render(<GameDetails {...props} />) };
}

const panel = () => screen.getByRole("region", { name: "Instalação e execução" });
const loaded = () => waitFor(() => expect(panel().getAttribute("aria-busy")).toBe("false"));

describe("what the details show", () => {
  test("a downloading game follows its download and offers no install, even with canInstall", async () => {
    host({ game_state: () => notInstalled });
    const { props } = details({ snapshot: { ...emptySnapshot, jobs: [downloading] } });
    await loaded();
    expect(screen.queryByTestId("install-game")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Baixando · Ver download" }));
    expect(props.showDownloads).toHaveBeenCalledOnce();
  });

  test("an installed game with a running session offers only to stop it", async () => {
    host({ game_state: () => installed(false, [running]) });
    details({ snapshot: { ...emptySnapshot, sessions: [running] } });
    await loaded();
    expect(screen.getByTestId("stop-game").textContent).toBe("Encerrar jogo");
    expect(screen.queryByText("Preparar emulador")).toBeNull();
    expect((screen.getByRole("button", { name: "Desinstalar" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Jogo em execução.")).toBeTruthy();
  });

  test("an installed game that is not ready offers the preparation and lists the issues", async () => {
    host({ game_state: () => installed(false) });
    const { props } = details();
    await loaded();
    expect(screen.getByText("Falta o arquivo de sistema.").closest("ul")?.className).toBe("preparation-issues");
    fireEvent.click(screen.getByRole("button", { name: "Preparar emulador" }));
    expect(props.prepareEmulator).toHaveBeenCalledWith(game);
  });

  test("Preparar emulador ignores clicks while the state is read again", async () => {
    const reread = held<GameState>();
    let reads = 0;
    host({
      game_state: () => {
        reads += 1;
        return reads === 1 ? installed(false) : reread.promise;
      },
    });
    const { props, view } = details();
    await loaded();
    // A job of this game changing status makes the panel read the state again.
    view.rerender(<GameDetails {...props} snapshot={{ ...emptySnapshot, jobs: [{ ...downloading, status: "ready" }] }} />);
    const prepare = screen.getByRole("button", { name: "Preparar emulador" });
    await waitFor(() => expect(prepare.getAttribute("aria-disabled")).toBe("true"));
    fireEvent.click(prepare);
    expect(props.prepareEmulator).not.toHaveBeenCalled();
    await act(async () => reread.resolve(installed(false)));
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Preparar emulador" }));
    expect(props.prepareEmulator).toHaveBeenCalledExactlyOnceWith(game);
  });

  test("a console missing from the list shows the slug, NINTENDO and no emulator", async () => {
    host({ game_state: () => ({ ...notInstalled, canInstall: false, issue: { code: "ACCESS_REQUIRED", message: "Conecte o acesso." } }) });
    details({ console: null });
    await loaded();
    expect(document.querySelector(".eyebrow")?.textContent).toBe("n64 / NINTENDO");
    expect(within(document.querySelector(".detail-facts") as HTMLElement).getByText("Não definido")).toBeTruthy();
    expect(screen.getByTestId("install-pending").textContent).toBe("Conecte o acesso.");
    expect(screen.getByText("Compatibilidade verificada")).toBeTruthy();
    expect(screen.getByText("Fonte disponível para validação")).toBeTruthy();
  });

  test("a PlayStation console reads SONY; an inactive game says it left the catalog", async () => {
    host({ game_state: () => notInstalled });
    details({
      game: { ...game, active: false },
      console: { slug: "psx", name: "PlayStation 1", family: "playstation", emulator: "DuckStation", total: 1 },
    });
    await loaded();
    expect(document.querySelector(".eyebrow")?.textContent).toBe("PlayStation 1 / SONY");
    expect(screen.getByText("Este título saiu do catálogo. Seus dados locais foram preservados.")).toBeTruthy();
  });

  test.each([
    { history: [{ ...running, status: "ended", exitCode: 0 }], line: "Última sessão: 05/10/2026, 14:05:00." },
    { history: [{ ...running, status: "ended", exitCode: 3 }], line: "Última sessão: 05/10/2026, 14:05:00. Encerrado com código 3." },
    { history: [running], line: "Jogo em execução." },
  ])("history: $line", async ({ history, line }) => {
    host({ game_state: () => installed(true, history) });
    details();
    expect(await screen.findByText(line)).toBeTruthy();
  });
});

describe("acting", () => {
  test("a double click on Jogar launches once, then refreshes and reads the state again", async () => {
    let release!: () => void;
    const shim = host({
      game_state: () => installed(true),
      game_launch: () => new Promise((resolve) => (release = () => resolve(running))),
    });
    const { props } = details();
    await loaded();
    const play = screen.getByTestId("play-game");
    fireEvent.click(play);
    fireEvent.click(play);
    expect(play.textContent).toBe("Abrindo…");
    expect(play.getAttribute("aria-disabled")).toBe("true");
    await act(async () => release());
    await loaded();
    expect(shim.calls.filter((call) => call.command === "game_launch")).toHaveLength(1);
    expect(props.refresh).toHaveBeenCalledOnce();
    expect(shim.calls.filter((call) => call.command === "game_state")).toHaveLength(2);
  });

  test("a failed launch shows its error and leaves the buttons as they were", async () => {
    const shim = host({
      game_state: () => installed(true),
      game_launch: () => {
        throw { code: "EMULATOR_MISSING", message: "Emulador não encontrado." };
      },
    });
    const { props } = details();
    await loaded();
    fireEvent.click(screen.getByTestId("play-game"));
    expect((await screen.findByRole("alert")).textContent).toContain("Emulador não encontrado.");
    expect(screen.getByTestId("play-game").textContent).toBe("Jogar");
    expect(screen.getByTestId("play-game").getAttribute("aria-disabled")).toBeNull();
    expect(props.refresh).not.toHaveBeenCalled();
    expect(shim.calls.filter((call) => call.command === "game_state")).toHaveLength(1);
  });

  test("a failed state read offers to check again", async () => {
    let fail = true;
    host({
      game_state: () => {
        if (fail) throw { code: "DATABASE_ERROR", message: "Banco indisponível." };
        return notInstalled;
      },
    });
    details();
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Banco indisponível.");
    fail = false;
    fireEvent.click(within(alert).getByRole("button", { name: "Verificar novamente" }));
    expect(await screen.findByTestId("install-game")).toBeTruthy();
  });

  test("installing queues the game's download", async () => {
    const shim = host({ game_state: () => notInstalled, download_enqueue: () => downloading });
    details();
    await loaded();
    fireEvent.click(screen.getByTestId("install-game"));
    await waitFor(() => expect(shim.calls.some((call) => call.command === "download_enqueue")).toBe(true));
    expect(shim.calls.find((call) => call.command === "download_enqueue")?.args).toEqual({ id: "g1" });
  });

  test("the state is read again when the game's jobs change status", async () => {
    const shim = host({ game_state: () => notInstalled });
    const { props, view } = details({ snapshot: { ...emptySnapshot, jobs: [downloading] } });
    await loaded();
    view.rerender(<GameDetails {...props} snapshot={{ ...emptySnapshot, jobs: [{ ...downloading, downloadedBytes: 10 }] }} />);
    view.rerender(<GameDetails {...props} snapshot={{ ...emptySnapshot, jobs: [{ ...downloading, status: "ready" }] }} />);
    await loaded();
    expect(shim.calls.filter((call) => call.command === "game_state")).toHaveLength(2);
  });
});

describe("uninstalling", () => {
  test("the confirmation starts on Voltar; a failure keeps it open with the error behind it", async () => {
    host({
      game_state: () => installed(true),
      game_uninstall: () => {
        throw { code: "INSTALLATION_BUSY", message: "O jogo está em uso." };
      },
    });
    details();
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Desinstalar" }));
    const confirm = await screen.findByRole("dialog", { name: "Desinstalar este jogo?" });
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Voltar"));
    fireEvent.click(within(confirm).getByTestId("confirm-uninstall"));
    await waitFor(() => expect(document.querySelector(".game-actions .error-notice")?.textContent).toContain("O jogo está em uso."));
    expect(screen.getByRole("dialog", { name: "Desinstalar este jogo?" })).toBeTruthy();
  });

  test("a successful uninstall closes the confirmation", async () => {
    const shim = host({ game_state: () => installed(true), game_uninstall: () => null });
    details();
    await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Desinstalar" }));
    fireEvent.click(await screen.findByTestId("confirm-uninstall"));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Desinstalar este jogo?" })).toBeNull());
    expect(shim.calls.find((call) => call.command === "game_uninstall")?.args).toEqual({ id: "g1" });
  });
});
