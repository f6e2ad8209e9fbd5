// The "Atalhos" group of Settings > Geral: shows the bindings in force and
// captures a new key or gamepad button for one action at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  actionLabels,
  assignButton,
  assignKey,
  bindingsText,
  buttonCapture,
  currentBindings,
  defaultBindings,
  saveBindings,
  useBindings,
  type ButtonAction,
  type KeyAction,
} from "../input/bindings";
import { buttonLabel, isDpadButton, keyLabel } from "../input/keys";

type Capture = { device: "key"; action: KeyAction } | { device: "button"; action: ButtonAction };
type Message = { error: boolean; text: string } | null;

const loneModifiers = new Set(["Shift", "Control", "Alt", "AltGraph", "Meta", "CapsLock", "Fn"]);
const cancelled = "Troca cancelada.";

const sameCapture = (a: Capture | null, b: Capture) => a !== null && a.device === b.device && a.action === b.action;

export function ShortcutEditor() {
  const bindings = useBindings();
  const [capture, setCapture] = useState<Capture | null>(null);
  const [message, setMessage] = useState<Message>(null);
  const clicked = useRef<HTMLButtonElement | null>(null);

  const end = useCallback((text: Message) => {
    setCapture(null);
    setMessage(text);
    clicked.current?.focus();
  }, []);

  useEffect(() => {
    if (!capture) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !(capture.device === "key" && capture.action === "back")) {
        event.preventDefault();
        event.stopPropagation();
        end({ error: false, text: cancelled });
        return;
      }
      if (capture.device === "button") return;
      event.preventDefault();
      event.stopPropagation();
      if (event.repeat || loneModifiers.has(event.key)) return;
      if (event.metaKey || event.ctrlKey || event.altKey) {
        setMessage({ error: true, text: "Use uma tecla sem Cmd, Ctrl ou Alt." });
        return;
      }
      const result = assignKey(currentBindings(), capture.action, event.key);
      if (!result.ok) {
        setMessage({ error: true, text: result.error });
        return;
      }
      saveBindings(result.bindings);
      const { action } = capture;
      let text = `${actionLabels[action]}: ${keyLabel(result.bindings.keyboard[action])}.`;
      if (result.displaced) {
        text += ` ${actionLabels[result.displaced]} passou para ${keyLabel(result.bindings.keyboard[result.displaced])}.`;
      }
      end({ error: false, text });
    };
    const onPointer = (event: PointerEvent) => {
      if (clicked.current && event.target instanceof Node && clicked.current.contains(event.target)) return;
      end({ error: false, text: cancelled });
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("pointerdown", onPointer, true);
    let release = () => undefined as void;
    if (capture.device === "button") {
      const { action } = capture;
      release = buttonCapture.register((button) => {
        if (isDpadButton(button)) {
          end({ error: false, text: cancelled });
          return;
        }
        const result = assignButton(currentBindings(), action, button);
        if (!result.ok) {
          setMessage({ error: true, text: result.error });
          return;
        }
        saveBindings(result.bindings);
        let text = `${actionLabels[action]} no controle: ${buttonLabel(button)}.`;
        if (result.displaced) {
          const other = result.bindings.gamepad[result.displaced];
          text +=
            other === null
              ? ` ${actionLabels[result.displaced]} ficou sem botão.`
              : ` ${actionLabels[result.displaced]} passou para ${buttonLabel(other)}.`;
        }
        end({ error: false, text });
      });
    }
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("pointerdown", onPointer, true);
      release();
    };
  }, [capture, end]);

  const start = (next: Capture, button: HTMLButtonElement) => {
    if (sameCapture(capture, next)) {
      end({ error: false, text: cancelled });
      return;
    }
    clicked.current = button;
    setMessage(null);
    setCapture(next);
  };

  const keyButton = (action: KeyAction) => {
    const key = bindings.keyboard[action];
    const capturing = sameCapture(capture, { device: "key", action });
    return (
      <button
        key={action}
        type="button"
        className="binding-key"
        data-capturing={capturing ? "" : undefined}
        aria-label={`${actionLabels[action]} no teclado: ${keyLabel(key)}. Trocar`}
        onClick={(event) => start({ device: "key", action }, event.currentTarget)}
      >
        {capturing ? "Aperte…" : keyLabel(key)}
      </button>
    );
  };

  const buttonCell = (action: ButtonAction) => {
    const button = bindings.gamepad[action];
    const capturing = sameCapture(capture, { device: "button", action });
    const label = actionLabels[action];
    return (
      <td className="binding-cell">
        <button
          type="button"
          className={button === null ? "binding-key unset" : "binding-key"}
          data-capturing={capturing ? "" : undefined}
          aria-label={`${label} no controle: ${button === null ? "sem botão" : buttonLabel(button)}. Trocar`}
          onClick={(event) => start({ device: "button", action }, event.currentTarget)}
        >
          {capturing ? "Aperte…" : button === null ? "Definir" : buttonLabel(button)}
        </button>
        {(action === "find" || action === "fullscreen") && button !== null && (
          <button
            type="button"
            className="binding-clear"
            aria-label={`Remover o botão de ${label}`}
            onClick={() => {
              saveBindings({ ...currentBindings(), gamepad: { ...currentBindings().gamepad, [action]: null } });
              setMessage({ error: false, text: `${label} ficou sem botão no controle.` });
            }}
          >
            ×
          </button>
        )}
      </td>
    );
  };

  const row = (action: ButtonAction) => (
    <tr key={action} className="shortcut-row">
      <th scope="row">{actionLabels[action]}</th>
      <td className="binding-cell">{keyButton(action)}</td>
      {buttonCell(action)}
    </tr>
  );

  const prompt = capture
    ? capture.device === "key"
      ? `Aperte a nova tecla para ${actionLabels[capture.action]}. Esc cancela.`
      : `Aperte o novo botão do controle para ${actionLabels[capture.action]}. Direcional ou Esc cancelam.`
    : "Clique num atalho e aperte a tecla ou o botão novo. Enter e Esc continuam valendo em botões e janelas.";

  return (
    <section className="settings-group" aria-labelledby="shortcuts-heading">
      <div className="settings-group-title">
        <h3 className="settings-group-heading" id="shortcuts-heading">
          Atalhos
        </h3>
        <button
          type="button"
          className="text-button"
          disabled={bindingsText(bindings) === bindingsText(defaultBindings)}
          onClick={() => {
            setCapture(null);
            saveBindings(defaultBindings);
            setMessage({ error: false, text: "Atalhos restaurados." });
          }}
        >
          Restaurar padrões
        </button>
      </div>
      <div className="settings-card">
        <table className="shortcut-table">
          <thead>
            <tr>
              <th className="shortcut-head" scope="col">
                Ação
              </th>
              <th className="shortcut-head" scope="col">
                Teclado
              </th>
              <th className="shortcut-head" scope="col">
                Controle
              </th>
            </tr>
          </thead>
          <tbody>
            {row("accept")}
            {row("back")}
            {row("find")}
            {row("fullscreen")}
            <tr className="shortcut-row">
              <th scope="row">Mover entre itens</th>
              <td className="binding-cell">{(["up", "down", "left", "right"] as const).map(keyButton)}</td>
              <td className="binding-cell">
                <span className="binding-fixed">Direcional ou analógico</span>
              </td>
            </tr>
          </tbody>
        </table>
      </div>
      <p className={capture ? "setting-help binding-prompt" : "setting-help"}>{prompt}</p>
      {message &&
        (message.error ? (
          <div className="error-notice" role="alert">
            <span>{message.text}</span>
          </div>
        ) : (
          <div className="settings-result" role="status">
            <span>{message.text}</span>
          </div>
        ))}
    </section>
  );
}
