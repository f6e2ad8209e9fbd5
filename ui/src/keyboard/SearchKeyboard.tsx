// The on-screen keyboard for typing the library's search with a gamepad.
// It holds no text of its own: every key edits the library query at once.
import * as Dialog from "@radix-ui/react-dialog";
import { useRef } from "react";
import { searchBox } from "../library/searchBox";
import { ModalDialog } from "../widgets/ModalDialog";
import { keyboardKeys, nextSearchText, type KeyboardControl } from "./searchText";

export interface SearchKeyboardProps {
  open: boolean;
  text: string;
  onChange: (text: string) => void;
  onClose: () => void;
}

export function SearchKeyboard({ open, text, onChange, onClose }: SearchKeyboardProps) {
  const firstKey = useRef<HTMLButtonElement>(null);
  const press = (control: KeyboardControl) => onChange(nextSearchText(text, control));
  return (
    <ModalDialog
      open={open}
      className="search-keyboard"
      onClose={onClose}
      initialFocus={firstKey}
      focusAfterClose={searchBox}
    >
      <Dialog.Title>Buscar com controle</Dialog.Title>
      <Dialog.Description>Direcional para navegar, confirmar para digitar e voltar para concluir.</Dialog.Description>
      <input type="text" aria-label="Texto da busca" readOnly tabIndex={-1} value={text} />
      <div className="keyboard-keys">
        {keyboardKeys.map((key, index) => (
          <button
            key={key}
            ref={index === 0 ? firstKey : undefined}
            type="button"
            onClick={() => press({ key })}
          >
            {key.toUpperCase()}
          </button>
        ))}
      </div>
      <div className="keyboard-actions">
        <button type="button" className="secondary-button" onClick={() => press("space")}>
          Espaço
        </button>
        <button type="button" className="secondary-button" onClick={() => press("backspace")}>
          Apagar
        </button>
        <button type="button" className="secondary-button" onClick={() => press("clear")}>
          Limpar
        </button>
        <Dialog.Close asChild>
          <button type="button" className="primary-button">
            Concluir
          </button>
        </Dialog.Close>
      </div>
    </ModalDialog>
  );
}
