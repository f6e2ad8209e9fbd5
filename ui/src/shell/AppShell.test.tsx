import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import type { DownloadSnapshot } from "../client/types";
import type { InputCallbacks } from "../input/inputRouter";
import { held } from "../testing/held";
import { installShim, recordingShim, type Answer } from "../testing/recordingShim";
import { AppShell } from "./AppShell";
import { useFullscreenControl } from "./fullscreenControl";
import { downloadsButtonName, jobsInProgress } from "./Rail";
import { readTheme } from "./theme";

const emptyPage = { totalBytes: 0, items: [], total: 0, page: 1, pageSize: 48 };
const state = { revision: null, syncedAt: null, total: 0 };

function shellHost(answers: Record<string, Answer> = {}) {
  const host = recordingShim({
    catalog_query: () => emptyPage,
    catalog_state: () => state,
    catalog_consoles: () => [],
    catalog_sync: () => ({ changed: true, state: { ...state, syncedAt: "2026-10-05T14:00:00Z", total: 3 } }),
    update_state: () => ({ currentVersion: "1.2.3" }),
    download_list: () => ({ jobs: [], concurrency: 2, sessions: [] }),
    ...answers,
  });
  installShim(host.shim);
  return host;
}

const fail = (code: string, message: string) => () => {
  throw { code, message };
};

describe("the shell's start", () => {
  test("order: library queries, the four subscriptions, then catalog state and consoles, then the synchronisation", async () => {
    const host = shellHost();
    render(<AppShell desktop />);
    await screen.findByText("Atualizado 05/10/2026");
    const commands = host.calls.map((call) => call.command);
    expect(commands.slice(0, 4)).toEqual(["catalog_query", "catalog_query", "catalog_state", "catalog_consoles"]);
    expect(commands.indexOf("catalog_sync")).toBeGreaterThan(commands.indexOf("catalog_consoles"));
    expect(host.operations.filter((op) => op.name === "listen")).toHaveLength(4);
    expect(screen.getByText("1.2.3").className).toBe("version");
    expect(screen.getByText("3 títulos no catálogo")).toBeTruthy();
  });

  test("a failing catalog_state is cleared by the synchronisation that follows", async () => {
    shellHost({ catalog_state: fail("DATABASE_ERROR", "Banco indisponível.") });
    render(<AppShell desktop />);
    await screen.findByText("Atualizado 05/10/2026");
    expect(screen.queryByText("Banco indisponível.")).toBeNull();
  });

  test("a failing update_state shows, and the synchronisation still runs", async () => {
    const host = shellHost({ update_state: fail("UPDATE_STATE", "Sem atualizações.") });
    render(<AppShell desktop />);
    await screen.findByText("Sem atualizações.");
    await screen.findByText("Atualizado 05/10/2026");
    expect(host.calls.some((call) => call.command === "catalog_sync")).toBe(true);
  });

  test("until the stored state is read, the top bar dates nothing and nothing is counted", async () => {
    const read = held<void>();
    const later = (answer: unknown) => () => read.promise.then(() => answer);
    const host = shellHost({
      catalog_query: later(emptyPage),
      catalog_state: later(state),
      catalog_consoles: later([]),
      catalog_sync: () => ({ changed: false, state }),
    });
    const { container } = render(<AppShell desktop />);
    await waitFor(() => expect(host.calls.map((call) => call.command)).toContain("catalog_consoles"));
    const syncLine = () => container.querySelector(".sync-area > span")?.textContent;
    const consoleLabel = () => container.querySelector(".sidebar-label")?.textContent;
    expect(syncLine()).toBe("");
    expect(consoleLabel()).toBe("Consoles");
    expect(screen.queryByTestId("result-count")).toBeNull();

    read.resolve();
    await waitFor(() => expect(syncLine()).toBe("Catálogo ainda não sincronizado"));
    await waitFor(() => expect(consoleLabel()).toBe("Consoles 0"));
    await waitFor(() => expect(screen.getByTestId("result-count").textContent).toBe("0 jogos"));
  });

  test("the search box refuses a 101st character", async () => {
    shellHost();
    render(<AppShell desktop />);
    const box = screen.getByRole("searchbox", { name: "Buscar jogos" }) as HTMLInputElement;
    expect(box.maxLength).toBe(100);
    expect(box.placeholder).toBe("Buscar na sua biblioteca");
  });
});

describe("the Downloads rail button", () => {
  const snapshot = (...statuses: string[]) =>
    ({ jobs: statuses.map((status, index) => ({ id: `j${index}`, status })), concurrency: 2, sessions: [] }) as unknown as DownloadSnapshot;
  test.each([
    { statuses: ["queued", "queued", "queued", "paused"], name: "Abrir downloads, 3 em andamento", count: 3 },
    { statuses: ["downloading", "verifying", "installing"], name: "Abrir downloads, 3 em andamento", count: 3 },
    { statuses: ["paused", "error", "ready", "canceled"], name: "Abrir downloads", count: 0 },
    { statuses: [], name: "Abrir downloads", count: 0 },
  ])("$statuses", ({ statuses, name, count }) => {
    expect(jobsInProgress(snapshot(...statuses))).toBe(count);
    expect(downloadsButtonName(count)).toBe(name);
  });

  test("the badge follows the snapshot", async () => {
    shellHost({
      download_list: () => ({ jobs: ["queued", "queued", "queued", "paused"].map((status, i) => ({ id: `${i}`, status })), concurrency: 2, sessions: [] }),
    });
    render(<AppShell desktop />);
    const button = await screen.findByRole("button", { name: "Abrir downloads, 3 em andamento" });
    expect(button.querySelector(".rail-badge")?.textContent).toBe("3");
    expect(button.querySelector(".rail-badge")?.getAttribute("aria-hidden")).toBe("true");
  });
});

describe("useFullscreenControl", () => {
  test("exit asks for windowed only in full screen; a request while one runs is ignored; focus returns", async () => {
    const host = recordingShim();
    let full = true;
    let release!: () => void;
    host.shim.isFullscreen = async () => full;
    host.shim.setFullscreen = (value) => {
      host.operations.push({ name: "setFullscreen", args: [value] });
      full = value;
      return new Promise<void>((resolve) => (release = resolve));
    };
    installShim(host.shim);
    const button = document.createElement("button");
    document.body.append(button);
    button.focus();
    const focus = vi.spyOn(button, "focus");
    const onError = vi.fn();
    const { result } = renderHook(() => useFullscreenControl(onError));
    let first!: Promise<void>;
    act(() => {
      first = result.current.exit();
    });
    await act(() => result.current.toggle());
    await waitFor(() => expect(host.operations).toEqual([{ name: "setFullscreen", args: [false] }]));
    release();
    await act(() => first);
    expect(focus).toHaveBeenCalledWith({ preventScroll: true });
    await act(() => result.current.exit());
    expect(host.operations).toHaveLength(1);
    expect(onError).not.toHaveBeenCalled();
    button.remove();
  });

  test("stays one object across renders, also when the error handler changes", () => {
    const { result, rerender } = renderHook(({ onError }) => useFullscreenControl(onError), {
      initialProps: { onError: vi.fn() },
    });
    const first = result.current;
    rerender({ onError: vi.fn() });
    expect(result.current).toBe(first);
  });
});

describe("readTheme", () => {
  test.each([
    ["light", "light"],
    ["dark", "dark"],
    ["Dark", "system"],
    ["system", "system"],
    [null, "system"],
  ])("%s reads as %s", (stored, expected) => {
    expect(readTheme(() => ({ getItem: () => stored }) as unknown as Storage)).toBe(expected);
  });
});

describe("the search field", () => {
  test("typing changes the query; the clear button empties it and keeps the focus in the box", async () => {
    const host = shellHost();
    render(<AppShell desktop />);
    const box = screen.getByRole("searchbox", { name: "Buscar jogos" });
    expect(document.querySelector(".search-field kbd")?.textContent).toBe("/");
    fireEvent.change(box, { target: { value: "zelda" } });
    await waitFor(() =>
      expect(host.calls.at(-1)?.args).toEqual({ query: { page: 1, pageSize: 48, sort: "name-asc", query: "zelda" } }),
    );
    fireEvent.click(screen.getByRole("button", { name: "Limpar busca" }));
    expect(document.activeElement).toBe(box);
    expect((box as HTMLInputElement).value).toBe("");
  });
});

describe("the Settings screen", () => {
  test("the rail opens it on the section last shown", async () => {
    shellHost({
      update_state: () => ({ currentVersion: "1.2.3", status: "idle" }),
      access_state: () => ({ apiUrl: "http://127.0.0.1:8787", credentialSaved: false, requiresCredential: false }),
    });
    render(<AppShell desktop />);
    const panel = () => document.getElementById("settings-section");
    fireEvent.click(screen.getByTestId("nav-settings"));
    await waitFor(() => expect(panel()?.getAttribute("aria-labelledby")).toBe("settings-tab-general"));
    fireEvent.click(screen.getByTestId("settings-section-updates"));
    await waitFor(() => expect(panel()?.getAttribute("aria-labelledby")).toBe("settings-tab-updates"));
    fireEvent.click(screen.getByTestId("nav-downloads"));
    await waitFor(() => expect(panel()).toBeNull());
    fireEvent.click(screen.getByTestId("nav-settings"));
    await waitFor(() => expect(panel()?.getAttribute("aria-labelledby")).toBe("settings-tab-updates"));
  });
});

describe("library preferences", () => {
  test("a storage that refuses the write only warns; the chosen view still applies", async () => {
    shellHost({ catalog_query: () => ({ ...emptyPage, items: [] }) });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const write = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    try {
      render(<AppShell desktop />);
      const list = screen.getByRole("radio", { name: "Lista" });
      fireEvent.click(list);
      await waitFor(() => expect(list.getAttribute("aria-checked")).toBe("true"));
      expect(warn).toHaveBeenCalledWith("Não foi possível salvar as preferências da biblioteca; elas valem só até fechar o app.");
    } finally {
      write.mockRestore();
      warn.mockRestore();
    }
  });
});

describe("the library screen", () => {
  test("a page query that fails on the first load shows its error and, below it, the empty state", async () => {
    shellHost({ catalog_query: fail("CATALOG_UNAVAILABLE", "Catálogo indisponível.") });
    render(<AppShell desktop />);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Catálogo indisponível.");
    const empty = await waitFor(() => {
      const found = document.querySelector(".empty-state");
      expect(found).not.toBeNull();
      return found!;
    });
    expect(alert.compareDocumentPosition(empty) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  test("on the favourites view the filter panel offers only Tamanho", async () => {
    shellHost();
    render(<AppShell desktop />);
    fireEvent.click(screen.getByTestId("nav-favorites"));
    fireEvent.click(await screen.findByRole("button", { name: /^Filtros/ }));
    const panel = await screen.findByRole("region", { name: "Filtros da biblioteca" });
    expect([...panel.querySelectorAll("[role=radiogroup]")].map((group) => group.getAttribute("aria-label"))).toEqual(["Tamanho"]);
  });
});

describe("the on-screen keyboard", () => {
  test.each([
    { control: "Apagar", query: "", expected: "" },
    { control: "Limpar", query: "zel", expected: "" },
  ])("$control on page 3 of '$query' asks for page 1 of the view, other filters kept", async ({ control, query, expected }) => {
    const host = shellHost({
      catalog_query: () => ({ ...emptyPage, total: 200 }),
    });
    let input: InputCallbacks | undefined;
    render(<AppShell desktop onInputCallbacks={(callbacks) => (input = callbacks)} />);
    fireEvent.click(screen.getByTestId("nav-favorites"));
    await screen.findByText("Página 1 de 5");
    if (query) fireEvent.change(screen.getByRole("searchbox", { name: "Buscar jogos" }), { target: { value: query } });
    const next = await screen.findByRole("button", { name: "Próxima página" });
    fireEvent.click(next);
    await screen.findByText("Página 2 de 5");
    if (query) expect(host.calls.at(-1)?.args).toMatchObject({ query: { page: 2, query } });
    fireEvent.click(screen.getByRole("button", { name: "Próxima página" }));
    await screen.findByText("Página 3 de 5");
    act(() => input!.onSearch());
    fireEvent.click(await screen.findByRole("button", { name: control }));
    await waitFor(() => expect(host.calls.at(-1)?.args).toEqual({ query: { page: 1, pageSize: 48, sort: "name-asc", query: expected, favoritesOnly: true } }));
  });
});
