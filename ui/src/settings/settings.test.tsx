import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { AccessState } from "../client/types";
import { buttonCapture, currentBindings, defaultBindings, saveBindings } from "../input/bindings";
import { readTheme } from "../shell/theme";
import { installRecordingShim, type Answer, type RecordingShim } from "../testing/recordingShim";
import { AccessSettings } from "./AccessSettings";
import { ShortcutEditor } from "./ShortcutEditor";

afterEach(() => {
  saveBindings(defaultBindings);
  window.localStorage.clear();
});

const status = () => screen.getByRole("status").textContent;
const alert = () => screen.getByRole("alert").textContent;

describe("the shortcut editor", () => {
  test("Escape cancels the fullscreen capture and binds the back key", () => {
    render(<ShortcutEditor />);
    const fullscreen = screen.getByRole("button", { name: "Tela cheia no teclado: F11. Trocar" });
    fireEvent.click(fullscreen);
    expect(fullscreen.textContent).toBe("Aperte…");
    expect(fullscreen.hasAttribute("data-capturing")).toBe(true);
    expect(screen.getByText("Aperte a nova tecla para Tela cheia. Esc cancela.").className).toBe("setting-help binding-prompt");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(status()).toBe("Troca cancelada.");
    expect(document.activeElement).toBe(fullscreen);
    expect(currentBindings()).toEqual(defaultBindings);

    fireEvent.click(screen.getByRole("button", { name: "Voltar ou fechar no teclado: Esc. Trocar" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(status()).toBe("Voltar ou fechar: Esc.");
  });

  test("Shift+A is stored as a and shown as A; a swap names the displaced action", () => {
    render(<ShortcutEditor />);
    fireEvent.click(screen.getByRole("button", { name: "Buscar jogos no teclado: /. Trocar" }));
    fireEvent.keyDown(window, { key: "Shift", shiftKey: true });
    fireEvent.keyDown(window, { key: "A", shiftKey: true });
    expect(currentBindings().keyboard.find).toBe("a");
    expect(status()).toBe("Buscar jogos: A.");
    expect(screen.getByRole("button", { name: "Buscar jogos no teclado: A. Trocar" }).textContent).toBe("A");
    expect(JSON.parse(window.localStorage.getItem("launcher.bindings")!).keyboard.find).toBe("a");

    fireEvent.click(screen.getByRole("button", { name: "Buscar jogos no teclado: A. Trocar" }));
    fireEvent.keyDown(window, { key: "ArrowUp" });
    expect(status()).toBe("Buscar jogos: ↑. Mover para cima passou para A.");
  });

  test("refused keys keep the capture going", () => {
    render(<ShortcutEditor />);
    fireEvent.click(screen.getByRole("button", { name: "Buscar jogos no teclado: /. Trocar" }));
    fireEvent.keyDown(window, { key: "Enter" });
    expect(alert()).toBe("Enter fica reservado para Escolher.");
    fireEvent.keyDown(window, { key: " " });
    expect(alert()).toBe("Espaço não pode ser atalho.");
    fireEvent.keyDown(window, { key: "k", ctrlKey: true });
    expect(alert()).toBe("Use uma tecla sem Cmd, Ctrl ou Alt.");
    fireEvent.keyDown(window, { key: "k" });
    expect(status()).toBe("Buscar jogos: K.");
  });

  test("a gamepad capture takes a button through the capture slot", () => {
    render(<ShortcutEditor />);
    const find = screen.getByRole("button", { name: "Buscar jogos no controle: sem botão. Trocar" });
    expect(find.className).toBe("binding-key unset");
    expect(find.textContent).toBe("Definir");
    fireEvent.click(find);
    expect(screen.getByText("Aperte o novo botão do controle para Buscar jogos. Direcional ou Esc cancelam.")).toBeTruthy();
    act(() => buttonCapture.current()!(0));
    expect(alert()).toBe("A é o botão de Escolher, que não pode ficar sem botão.");
    act(() => buttonCapture.current()!(3));
    expect(status()).toBe("Buscar jogos no controle: Y.");
    expect(buttonCapture.current()).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Tela cheia no controle: sem botão. Trocar" }));
    act(() => buttonCapture.current()!(3));
    expect(status()).toBe("Tela cheia no controle: Y. Buscar jogos ficou sem botão.");

    fireEvent.click(screen.getByRole("button", { name: "Escolher no controle: A. Trocar" }));
    act(() => buttonCapture.current()!(1));
    expect(status()).toBe("Escolher no controle: B. Voltar ou fechar passou para A.");

    fireEvent.click(screen.getByRole("button", { name: "Voltar ou fechar no controle: A. Trocar" }));
    act(() => buttonCapture.current()!(13));
    expect(status()).toBe("Troca cancelada.");
  });

  test("the × removes a button and Restaurar padrões brings the defaults back", () => {
    saveBindings({ ...defaultBindings, gamepad: { ...defaultBindings.gamepad, fullscreen: 9 } });
    render(<ShortcutEditor />);
    const restore = screen.getByRole("button", { name: "Restaurar padrões" }) as HTMLButtonElement;
    expect(restore.disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Remover o botão de Tela cheia" }));
    expect(status()).toBe("Tela cheia ficou sem botão no controle.");
    expect(restore.disabled).toBe(true);
    act(() => saveBindings({ ...defaultBindings, keyboard: { ...defaultBindings.keyboard, find: "k" } }));
    fireEvent.click(screen.getByRole("button", { name: "Buscar jogos no teclado: K. Trocar" }));
    fireEvent.click(restore);
    expect(status()).toBe("Atalhos restaurados.");
    expect(currentBindings()).toEqual(defaultBindings);
    expect(restore.disabled).toBe(true);
  });

  test("a pointer press elsewhere cancels a capture; a second click on it too", () => {
    render(<ShortcutEditor />);
    const accept = screen.getByRole("button", { name: "Escolher no teclado: Enter. Trocar" });
    fireEvent.click(accept);
    fireEvent.pointerDown(document.body);
    expect(status()).toBe("Troca cancelada.");
    fireEvent.click(accept);
    fireEvent.click(accept);
    expect(status()).toBe("Troca cancelada.");
  });
});

describe("readTheme", () => {
  test.each([
    ["dark", "dark"],
    ["light", "light"],
    ["system", "system"],
    ["Dark", "system"],
    [null, "system"],
  ])("%j reads as %s", (stored, expected) => {
    if (stored !== null) window.localStorage.setItem("launcher.theme", stored);
    expect(readTheme()).toBe(expected);
  });

  test("a throwing read warns and follows the system", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(readTheme(() => ({ getItem: () => { throw new Error("no"); } }) as unknown as Storage)).toBe("system");
    expect(warn).toHaveBeenCalledWith("Não foi possível ler o tema salvo; usando o do sistema.");
    warn.mockRestore();
  });
});

const remote = (credentialSaved: boolean): AccessState => ({
  apiUrl: "https://catalogo.launcher.test",
  credentialSaved,
  requiresCredential: true,
});

function access(answers: Record<string, Answer>, focusCredential = false) {
  const shim = installRecordingShim(answers);
  const onConnected = vi.fn();
  const view = render(<AccessSettings focusCredential={focusCredential} onConnected={onConnected} />);
  return { shim, onConnected, view };
}

const field = () => screen.getByLabelText("Credencial de acesso") as HTMLInputElement;
const connects = (shim: RecordingShim) =>
  shim.calls.filter((call) => call.command === "access_connect").map((call) => call.args);

describe("the access section", () => {
  test("sends the trimmed credential once, then shows the saved state", async () => {
    let finish: (state: AccessState) => void = () => undefined;
    const { shim, onConnected } = access({
      access_state: () => remote(false),
      access_connect: () => new Promise<AccessState>((resolve) => (finish = resolve)),
    }, true);
    await waitFor(() => expect(document.activeElement).toBe(field()));
    expect(screen.getByText("Nenhuma credencial salva neste computador.")).toBeTruthy();
    expect(document.querySelector(".status-dot")!.className).toBe("status-dot missing");
    const submit = screen.getByRole("button", { name: "Conectar" }) as HTMLButtonElement;
    fireEvent.change(field(), { target: { value: "   " } });
    expect(submit.disabled).toBe(true);
    fireEvent.submit(field().form!);
    expect(connects(shim)).toEqual([]);
    fireEvent.change(field(), { target: { value: "  segredo-123  " } });
    fireEvent.click(submit);
    fireEvent.submit(field().form!);
    expect(screen.getByRole("button", { name: "Aguarde…" })).toBeTruthy();
    expect(connects(shim)).toEqual([{ token: "segredo-123" }]);
    await act(async () => finish(remote(true)));
    expect(status()).toBe("Credencial verificada e salva.");
    expect(field().value).toBe("");
    expect(onConnected).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Acesso salvo neste computador.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Substituir credencial" })).toBeTruthy();
  });

  test("a connect that succeeds after the section closed still refreshes the catalog", async () => {
    let finish: (state: AccessState) => void = () => undefined;
    const { onConnected, view } = access({
      access_state: () => remote(false),
      access_connect: () => new Promise<AccessState>((resolve) => (finish = resolve)),
    });
    await screen.findByLabelText("Credencial de acesso");
    fireEvent.change(field(), { target: { value: "segredo-123" } });
    fireEvent.click(screen.getByRole("button", { name: "Conectar" }));
    view.unmount();
    expect(onConnected).not.toHaveBeenCalled();
    await act(async () => finish(remote(true)));
    expect(onConnected).toHaveBeenCalledTimes(1);
  });

  test("a paste of 129 characters keeps 128; a failed connect keeps the text", async () => {
    const { onConnected } = access({
      access_state: () => remote(false),
      access_connect: () => {
        throw { code: "ACCESS_DENIED", message: "O servidor recusou o acesso ao catálogo. Sua biblioteca local continua disponível." };
      },
    });
    await screen.findByLabelText("Credencial de acesso");
    expect(field().maxLength).toBe(128);
    fireEvent.change(field(), { target: { value: "x".repeat(129) } });
    expect(field().value).toHaveLength(128);
    fireEvent.click(screen.getByRole("button", { name: "Conectar" }));
    await waitFor(() => expect(alert()).toBe("O servidor recusou o acesso ao catálogo. Sua biblioteca local continua disponível."));
    expect(field().value).toHaveLength(128);
    expect(onConnected).not.toHaveBeenCalled();
  });

  test("Remover acesso goes back to Conectar", async () => {
    access({ access_state: () => remote(true), access_disconnect: () => remote(false) });
    fireEvent.click(await screen.findByRole("button", { name: "Remover acesso" }));
    await waitFor(() =>
      expect(status()).toBe("Acesso removido deste computador. Seus jogos e saves foram preservados."),
    );
    expect(screen.queryByRole("button", { name: "Remover acesso" })).toBeNull();
    expect(screen.getByRole("button", { name: "Conectar" })).toBeTruthy();
  });

  test("a development server needs no credential and shows a ready dot", async () => {
    access({ access_state: () => ({ apiUrl: "http://127.0.0.1:8787", credentialSaved: false, requiresCredential: false }) });
    await screen.findByText("Catálogo local de desenvolvimento.");
    expect(document.querySelector(".status-dot")!.className).toBe("status-dot ready");
    expect(screen.getByText("http://127.0.0.1:8787").className).toBe("access-endpoint");
  });

  test("a failed load offers a retry and hides the form", async () => {
    let fail = true;
    access({
      access_state: () => {
        if (fail) throw { code: "CREDENTIAL_STORE_UNAVAILABLE", message: "Cofre indisponível." };
        return remote(false);
      },
    });
    await waitFor(() => expect(alert()).toContain("Cofre indisponível."));
    expect(screen.queryByLabelText("Credencial de acesso")).toBeNull();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Verificar acesso salvo" }));
    await screen.findByLabelText("Credencial de acesso");
  });

  test("the show button switches the field's kind", async () => {
    access({ access_state: () => remote(false) });
    await screen.findByLabelText("Credencial de acesso");
    const toggle = screen.getByRole("button", { name: "Mostrar credencial" });
    expect(field().type).toBe("password");
    fireEvent.click(toggle);
    expect(field().type).toBe("text");
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    expect(toggle.title).toBe("Ocultar credencial");
  });
});
