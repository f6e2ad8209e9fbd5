// The frame every modal dialog shares. Each dialog says where the focus goes
// when it closes, because the control that opened it may be gone by then.
import * as Dialog from "@radix-ui/react-dialog";
import type { ReactNode, RefObject } from "react";

export interface ModalDialogProps {
  open: boolean;
  className: string;
  onClose: () => void;
  // The control focused on opening; without one, the dialog's first control.
  initialFocus?: RefObject<HTMLElement | null>;
  focusAfterClose: () => HTMLElement | null | undefined;
  children: ReactNode;
}

export function ModalDialog({ open, className, onClose, initialFocus, focusAfterClose, children }: ModalDialogProps) {
  return (
    <Dialog.Root
      open={open}
      onOpenChange={(next) => {
        if (!next) onClose();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className={className}
          onOpenAutoFocus={
            initialFocus &&
            ((event) => {
              event.preventDefault();
              initialFocus.current?.focus();
            })
          }
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            focusAfterClose()?.focus();
          }}
        >
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
