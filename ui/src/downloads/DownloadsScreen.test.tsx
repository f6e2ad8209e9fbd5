import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { DownloadSnapshot, NamedDownload } from "../client/types";
import { installRecordingShim as host } from "../testing/recordingShim";
import { DownloadsScreen, type DownloadsScreenProps } from "./DownloadsScreen";
import { downloadsStorageKey } from "./preferences";
import { namedJob as job } from "./testJobs";

const now = new Date("2026-10-06T12:00:00Z");
const hoursAgo = (hours: number) => new Date(now.getTime() - hours * 3_600_000).toISOString();

const snapshotOf = (jobs: NamedDownload[]): DownloadSnapshot => ({ jobs, concurrency: 2, sessions: [] });

function downloads(snapshot: DownloadSnapshot | null, overrides: Partial<DownloadsScreenProps> = {}) {
  const props: DownloadsScreenProps = {
    snapshot,
    refresh: vi.fn(async () => undefined),
    consoles: [{ slug: "snes", name: "Super Nintendo" }],
    openGameById: vi.fn(),
    ...overrides,
  };
  return { props, view: render(<DownloadsScreen {...props} />) };
}

const commands = (shim: ReturnType<typeof host>, name: string) =>
  shim.calls.filter((call) => call.command === name).map((call) => call.args);

beforeEach(() => {
  vi.useFakeTimers({ now, toFake: ["Date"] });
  window.localStorage.clear();
});

afterEach(() => {
  window.localStorage.clear();
});

describe("the screen's states", () => {
  test("loading, then empty", () => {
    const { props, view } = downloads(null);
    expect(screen.getByRole("status").textContent).toBe("Carregando a fila…");
    view.rerender(<DownloadsScreen {...props} snapshot={snapshotOf([])} />);
    expect(screen.getByTestId("downloads-empty").textContent).toContain("Sua fila está livre");
  });

  test("the active filter with no open jobs shows the empty group; under Todos it is hidden", () => {
    host();
    downloads(snapshotOf([job("a", "ready", { updatedAt: hoursAgo(1) })]));
    expect(screen.queryByText("Nada baixando agora.")).toBeNull();
    fireEvent.click(screen.getByTestId("downloads-filter-active"));
    expect(screen.getByText("Nada baixando agora.")).toBeTruthy();
    expect(window.localStorage.getItem(downloadsStorageKey)).toBe('{"view":"detailed","keep":"always","filter":"active"}');
  });

  test("the first job cannot move up and the last cannot move down", () => {
    host();
    downloads(snapshotOf([job("a", "queued"), job("b", "queued"), job("c", "paused")]));
    const up = screen.getAllByRole("button", { name: "Subir na fila" }) as HTMLButtonElement[];
    const down = screen.getAllByRole("button", { name: "Descer na fila" }) as HTMLButtonElement[];
    expect(up.map((button) => button.disabled)).toEqual([true, false, false]);
    expect(down.map((button) => button.disabled)).toEqual([false, false, true]);
  });
});

describe("automatic removal of old entries", () => {
  test("with keep day, the entry of 25 hours goes, the one of 23 hours stays", async () => {
    window.localStorage.setItem(downloadsStorageKey, '{"view":"detailed","keep":"day","filter":"all"}');
    const shim = host({ download_remove: () => 1 });
    downloads(snapshotOf([job("old", "ready", { updatedAt: hoursAgo(25) }), job("new", "ready", { updatedAt: hoursAgo(23) })]));
    expect(await screen.findByText("1 download antigo saiu da lista.")).toBeTruthy();
    expect(commands(shim, "download_remove")).toEqual([{ ids: ["old"] }]);
  });

  test("after a failed removal nothing is retried until keep changes", async () => {
    window.localStorage.setItem(downloadsStorageKey, '{"view":"detailed","keep":"day","filter":"all"}');
    const shim = host({
      download_remove: () => {
        throw { code: "DOWNLOAD_STILL_ACTIVE", message: "Ainda em uso." };
      },
    });
    const old = job("old", "ready", { updatedAt: hoursAgo(25) });
    const { props, view } = downloads(snapshotOf([old]));
    expect((await screen.findByRole("alert")).textContent).toBe("Ainda em uso.");
    view.rerender(<DownloadsScreen {...props} snapshot={snapshotOf([{ ...old }])} />);
    await act(async () => undefined);
    expect(commands(shim, "download_remove")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Opções" }));
    fireEvent.click(screen.getByRole("radio", { name: "7 dias" }));
    fireEvent.click(screen.getByRole("radio", { name: "1 dia" }));
    await waitFor(() => expect(commands(shim, "download_remove")).toHaveLength(2));
  });

  test("after a failed removal, reopening the screen tries again", async () => {
    window.localStorage.setItem(downloadsStorageKey, '{"view":"detailed","keep":"day","filter":"all"}');
    const shim = host({
      download_remove: () => {
        throw { code: "DOWNLOAD_STILL_ACTIVE", message: "Ainda em uso." };
      },
    });
    const old = job("old", "ready", { updatedAt: hoursAgo(25) });
    const { view } = downloads(snapshotOf([old]));
    await screen.findByRole("alert");
    view.unmount();
    downloads(snapshotOf([old]));
    await waitFor(() => expect(commands(shim, "download_remove")).toEqual([{ ids: ["old"] }, { ids: ["old"] }]));
  });
});

describe("actions", () => {
  test("bulk pause goes in list order and stops at the first failure", async () => {
    const shim = host({
      download_pause: (args) => {
        if (args?.id === "b") throw { code: "DOWNLOAD_NOT_FOUND", message: "Download não encontrado." };
        return null;
      },
    });
    const { props } = downloads(
      snapshotOf([job("a", "downloading"), job("p", "paused"), job("b", "queued"), job("c", "queued"), job("r", "ready")]),
    );
    fireEvent.click(screen.getByRole("button", { name: "Pausar tudo" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Download não encontrado.");
    expect(commands(shim, "download_pause")).toEqual([{ id: "a" }, { id: "b" }]);
    expect(props.refresh).not.toHaveBeenCalled();
  });

  test("bulk resume takes only paused jobs and says so", async () => {
    const shim = host({ download_resume: () => null });
    const { props } = downloads(snapshotOf([job("a", "paused"), job("e", "error"), job("b", "paused")]));
    fireEvent.click(screen.getByRole("button", { name: "Retomar tudo" }));
    expect(await screen.findByText("Downloads retomados.")).toBeTruthy();
    expect(commands(shim, "download_resume")).toEqual([{ id: "a" }, { id: "b" }]);
    expect(props.refresh).toHaveBeenCalledOnce();
  });

  test("Baixar de novo whose enqueue fails removes nothing", async () => {
    const shim = host({
      download_enqueue: () => {
        throw { code: "ACCESS_REQUIRED", message: "Conecte o acesso." };
      },
    });
    downloads(snapshotOf([job("x", "canceled", { updatedAt: hoursAgo(1) })]));
    fireEvent.click(screen.getByRole("button", { name: "Baixar de novo" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Conecte o acesso.");
    expect(commands(shim, "download_enqueue")).toEqual([{ id: "game-x" }]);
    expect(commands(shim, "download_remove")).toEqual([]);
  });

  test("Baixar de novo adds the game again, then removes the canceled entry", async () => {
    const shim = host({ download_enqueue: () => job("y", "queued"), download_remove: () => 1 });
    downloads(snapshotOf([job("x", "canceled", { updatedAt: hoursAgo(1) })]));
    fireEvent.click(screen.getByRole("button", { name: "Baixar de novo" }));
    await waitFor(() => expect(commands(shim, "download_remove")).toEqual([{ ids: ["x"] }]));
    expect(shim.calls.map((call) => call.command)).toEqual(["download_enqueue", "download_remove"]);
  });

  test("clearing a group reports the entries shown, not the count returned", async () => {
    const shim = host({ download_clear: () => 7 });
    downloads(snapshotOf([job("a", "ready", { updatedAt: hoursAgo(1) }), job("b", "ready", { updatedAt: hoursAgo(2) })]));
    fireEvent.click(screen.getByRole("button", { name: "Limpar concluídos" }));
    expect(await screen.findByText("2 downloads saíram da lista.")).toBeTruthy();
    expect(commands(shim, "download_clear")).toEqual([{ statuses: ["ready"] }]);
  });

  test("one action at a time: while one runs the row buttons are disabled and clicks do nothing", async () => {
    let release!: () => void;
    const shim = host({ download_pause: () => new Promise((resolve) => (release = () => resolve(null))), download_cancel: () => null });
    downloads(snapshotOf([job("a", "downloading"), job("b", "queued")]));
    const rowA = screen.getByTestId("download-game-a");
    fireEvent.click(within(rowA).getByRole("button", { name: "Pausar download" }));
    expect(within(rowA).getByText("Concluindo ação…")).toBeTruthy();
    const rowB = screen.getByTestId("download-game-b");
    const toggle = within(rowB).getByRole("button", { name: "Pausar download" });
    expect(toggle.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(toggle);
    expect((within(rowB).getByRole("button", { name: "Cancelar download" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => release());
    expect(commands(shim, "download_pause")).toEqual([{ id: "a" }]);
    expect(within(rowA).queryByText("Concluindo ação…")).toBeNull();
  });

  test("moving and the parallel downloads", async () => {
    const shim = host({ download_move: () => null, download_concurrency_set: () => null, download_prioritize: () => null });
    downloads(snapshotOf([job("a", "queued"), job("b", "queued"), job("c", "paused")]));
    const rowB = screen.getByTestId("download-game-b");
    fireEvent.click(within(rowB).getByRole("button", { name: "Subir na fila" }));
    await waitFor(() => expect(commands(shim, "download_move")).toEqual([{ id: "b", index: 0 }]));
    // The runner takes one action at a time: a click while the last one still
    // refreshes lands on a disabled button.
    const down = within(rowB).getByRole<HTMLButtonElement>("button", { name: "Descer na fila" });
    await waitFor(() => expect(down.disabled).toBe(false));
    fireEvent.click(down);
    await waitFor(() => expect(commands(shim, "download_move")).toEqual([{ id: "b", index: 0 }, { id: "b", index: 2 }]));
    const first = within(screen.getByTestId("download-game-c")).getByRole<HTMLButtonElement>("button", {
      name: "Baixar primeiro",
    });
    await waitFor(() => expect(first.disabled).toBe(false));
    fireEvent.click(first);
    await waitFor(() => expect(commands(shim, "download_prioritize")).toEqual([{ id: "c" }]));
    fireEvent.click(screen.getByRole("button", { name: "Opções" }));
    const four = screen.getByRole<HTMLInputElement>("radio", { name: "4 downloads" });
    await waitFor(() => expect(four.disabled).toBe(false));
    fireEvent.click(four);
    expect(await screen.findByText("Preferência salva.")).toBeTruthy();
    expect(commands(shim, "download_concurrency_set")).toEqual([{ value: 4 }]);
  });
});
