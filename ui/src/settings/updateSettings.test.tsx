import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { UpdateState } from "../client/types";
import { held, type Held } from "../testing/held";
import { installRecordingShim as setup } from "../testing/recordingShim";
import { updateButtons, UpdateSettings } from "./UpdateSettings";

const release = { version: "1.4.0", notes: "Correções.\nNovo visual." };

function state(change: Partial<UpdateState> = {}): UpdateState {
  return {
    currentVersion: "1.3.0",
    configured: true,
    phase: "idle",
    release: null,
    downloadedBytes: 0,
    totalBytes: null,
    error: null,
    ...change,
  };
}

const failure = (message: string) => ({ code: "UPDATE_FAILED", message });

const count = (calls: { command: string }[], command: string) => calls.filter((call) => call.command === command).length;
const button = (name: string) => screen.queryByRole("button", { name }) as HTMLButtonElement | null;
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const texts = () => screen.queryAllByRole("status").map((node) => node.textContent);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the update section's polling", () => {
  test("polls every half second, never two at once, and stops at ready", async () => {
    const answers: Held<UpdateState>[] = [];
    let first = true;
    const { calls } = setup({
      update_state: () => {
        if (first) {
          first = false;
          return state({ phase: "downloading", release, downloadedBytes: 10, totalBytes: 100 });
        }
        const answer = held<UpdateState>();
        answers.push(answer);
        return answer.promise;
      },
    });
    render(<UpdateSettings />);
    await settle();
    expect(texts()).toContain("Baixando atualização…");
    expect(count(calls, "update_state")).toBe(1);

    await tick(500);
    expect(count(calls, "update_state")).toBe(2);
    await tick(2000);
    expect(count(calls, "update_state")).toBe(2);

    answers[0]!.resolve(state({ phase: "downloading", release, downloadedBytes: 60, totalBytes: 100 }));
    await settle();
    expect(screen.getByText("60 B de 100 B")).toBeTruthy();
    await tick(500);
    expect(count(calls, "update_state")).toBe(3);
    answers[1]!.resolve(state({ phase: "verifying", release, downloadedBytes: 100, totalBytes: 100 }));
    await settle();
    expect(texts()).toContain("Verificando assinatura…");
    await tick(500);
    answers[2]!.resolve(state({ phase: "ready", release, downloadedBytes: 100, totalBytes: 100 }));
    await settle();
    expect(texts()).toContain("Atualização verificada e pronta para instalar.");
    expect(button("Instalar e reiniciar")).toBeTruthy();
    expect(screen.getByText(/^Ao instalar, o Launcher encerra os jogos/).className).toBe("update-explanation");
    const made = count(calls, "update_state");
    await tick(3000);
    expect(count(calls, "update_state")).toBe(made);
  });

  test("leaving the tab during a download and coming back resumes polling; late answers are dropped", async () => {
    const pending: Held<UpdateState>[] = [];
    let answer: () => unknown = () => state({ phase: "downloading", release, downloadedBytes: 5, totalBytes: null });
    const { calls } = setup({ update_state: () => answer() });
    const first = render(<UpdateSettings />);
    await settle();
    answer = () => {
      const next = held<UpdateState>();
      pending.push(next);
      return next.promise;
    };
    await tick(500);
    first.unmount();
    pending[0]!.resolve(state({ phase: "failed", error: failure("tarde") }));
    await settle();
    await tick(2000);
    expect(count(calls, "update_state")).toBe(2);

    answer = () => state({ phase: "downloading", release, downloadedBytes: 50, totalBytes: null });
    render(<UpdateSettings />);
    await settle();
    expect(texts()).toContain("Baixando atualização…");
    await tick(500);
    expect(count(calls, "update_state")).toBe(4);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the update section's actions", () => {
  test("a cancel during a check hides the check's later rejection", async () => {
    const check = held<UpdateState>();
    const { calls } = setup({
      update_state: () => state(),
      update_check: () => check.promise,
      update_cancel: () => state(),
    });
    render(<UpdateSettings />);
    await settle();
    fireEvent.click(button("Verificar atualização")!);
    await settle();
    expect(texts()).toContain("Verificando atualizações…");
    expect(button("Verificar atualização")!.disabled).toBe(true);
    fireEvent.click(button("Cancelar")!);
    await settle();
    check.reject(failure("Verificação cancelada."));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Verificar atualização")!.disabled).toBe(false);
    expect(count(calls, "update_cancel")).toBe(1);
  });

  test("a check that finds nothing says so and shows no phase text", async () => {
    setup({ update_state: () => state(), update_check: () => state() });
    render(<UpdateSettings />);
    await settle();
    fireEvent.click(button("Verificar atualização")!);
    await settle();
    expect(texts()).toEqual(["Você está na versão mais recente."]);
  });

  test("a failed download followed by a failed re-read shows both messages", async () => {
    let reads = 0;
    setup({
      update_state: () => {
        reads += 1;
        if (reads === 1) return state({ phase: "available", release });
        throw failure("Sem conexão.");
      },
      update_download: () => {
        throw failure("Download interrompido.");
      },
    });
    render(<UpdateSettings />);
    await settle();
    fireEvent.click(button("Baixar atualização")!);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Download interrompido. Sem conexão.");
  });

  test("a failed action shows its message and the state read afresh, with the manager's error underneath", async () => {
    let reads = 0;
    setup({
      update_state: () => {
        reads += 1;
        return reads === 1
          ? state({ phase: "available", release })
          : state({ phase: "failed", release, error: failure("Assinatura inválida.") });
      },
      update_download: () => {
        throw failure("Falhou.");
      },
    });
    render(<UpdateSettings />);
    await settle();
    fireEvent.click(button("Baixar atualização")!);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Falhou.");
    expect(button("Baixar novamente")).toBeTruthy();
  });

  test("an unconfigured channel says so and disables the check", async () => {
    setup({ update_state: () => state({ configured: false }) });
    render(<UpdateSettings />);
    await settle();
    expect(screen.getByText("Canal de atualização ainda não configurado.")).toBeTruthy();
    expect(button("Verificar atualização")!.disabled).toBe(true);
    expect(screen.getByText("Versão 1.3.0").className).toBe("update-version");
  });

  test("after a failed installation only closing is offered", async () => {
    const { calls } = setup({
      update_state: () => state({ phase: "restartRequired", release, error: failure("Instalação falhou.") }),
    });
    render(<UpdateSettings />);
    await settle();
    expect(screen.getAllByRole("button").map((node) => node.textContent)).toEqual(["Fechar Launcher"]);
    expect(screen.getByRole("alert").textContent).toBe("Instalação falhou.");
    fireEvent.click(button("Fechar Launcher")!);
    await settle();
    expect(count(calls, "app_close")).toBe(1);
  });

  test("a failed load offers to load again; notes keep their line breaks; an unknown size leaves the bar indeterminate", async () => {
    let reads = 0;
    setup({
      update_state: () => {
        reads += 1;
        if (reads === 1) throw failure("Indisponível.");
        return state({ phase: "downloading", release, downloadedBytes: 2048, totalBytes: null });
      },
    });
    render(<UpdateSettings />);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Indisponível.");
    fireEvent.click(button("Carregar estado")!);
    await settle();
    const bar = screen.getByRole("progressbar", { name: "Download da atualização" });
    expect(bar.hasAttribute("value")).toBe(false);
    expect(document.querySelector(".download-metrics")!.textContent).toBe("2 KiB");
    expect(screen.getByText("Novidades do Launcher 1.4.0")).toBeTruthy();
    expect(document.querySelector(".update-notes")!.textContent).toBe("Correções.\nNovo visual.");
  });
});

test.each([
  { notes: null, shown: [] },
  { notes: "", shown: [] },
  { notes: "Correções.", shown: ["Correções."] },
])("release notes $notes show as $shown", async ({ notes, shown }) => {
  setup({ update_state: () => state({ phase: "available", release: { version: "1.4.0", notes } }) });
  render(<UpdateSettings />);
  await settle();
  expect(screen.getByText("Novidades do Launcher 1.4.0")).toBeTruthy();
  expect([...document.querySelectorAll(".update-notes")].map((node) => node.textContent)).toEqual(shown);
});

describe("the action row", () => {
  const labels = (change: Partial<UpdateState>, busy = false) =>
    updateButtons({ state: state(change), loading: false, busy }).map(
      (entry) => `${entry.label}${entry.disabled ? " (off)" : ""}`,
    );

  test.each([
    [{ phase: "idle" }, ["Verificar atualização"]],
    [{ phase: "available", release }, ["Verificar atualização", "Baixar atualização"]],
    [{ phase: "available" }, ["Verificar atualização"]],
    [{ phase: "failed", release }, ["Verificar atualização", "Baixar novamente"]],
    [{ phase: "checking" }, ["Verificar atualização (off)", "Cancelar"]],
    [{ phase: "downloading", release }, ["Verificar atualização (off)", "Cancelar"]],
    [{ phase: "verifying", release }, ["Verificar atualização (off)", "Cancelar"]],
    [{ phase: "ready", release }, ["Verificar atualização", "Instalar e reiniciar"]],
    [{ phase: "installing", release }, []],
    [{ phase: "restartRequired" }, ["Fechar Launcher"]],
  ] as [Partial<UpdateState>, string[]][])("%o", (change, expected) => {
    expect(labels(change)).toEqual(expected);
  });

  test("busy disables everything but the cancel", () => {
    expect(labels({ phase: "downloading", release }, true)).toEqual(["Verificar atualização (off)", "Cancelar"]);
    expect(labels({ phase: "ready", release }, true)).toEqual(["Verificar atualização (off)", "Instalar e reiniciar (off)"]);
  });
});
