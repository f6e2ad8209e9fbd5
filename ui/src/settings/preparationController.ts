// The emulator package preparation, kept by the shell for the life of the
// page: a preparation can take long, and it goes on while the user browses
// other screens. The shell shows its progress, error and notice; the
// Emuladores section starts it and reads the list again after each one.
import { useMemo, useState, useSyncExternalStore } from "react";
import { cancelEmulatorPreparation, prepareEmulatorPackages } from "../client/commands";
import { normalizeError, type ErrorRecord } from "../client/errors";
import type { EmulatorPackageSource } from "../client/types";

export const preparedNotice = "Emulador registrado. Confira os requisitos do console em Configurações.";
export const canceledNotice = "Preparação cancelada.";
export const canceledCode = "DOWNLOAD_CANCELED";

export interface PreparationState {
  busy: boolean;
  canceling: boolean;
  profileId: string | null;
  error: ErrorRecord | null;
  notice: string | null;
  revision: number;
}

export interface PreparationCommands {
  prepare: (profileId: string, sources: EmulatorPackageSource[] | null) => Promise<unknown>;
  cancel: () => Promise<unknown>;
}

export interface PreparationController extends PreparationState {
  prepare: (profileId: string, sources: EmulatorPackageSource[] | null) => void;
  cancel: () => void;
  dismiss: () => void;
}

export interface PreparationStore {
  read: () => PreparationState;
  subscribe: (listener: () => void) => () => void;
  prepare: (profileId: string, sources: EmulatorPackageSource[] | null) => Promise<void>;
  cancel: () => Promise<void>;
  dismiss: () => void;
}

export const initialPreparation: PreparationState = {
  busy: false,
  canceling: false,
  profileId: null,
  error: null,
  notice: null,
  revision: 0,
};

const defaultCommands: PreparationCommands = {
  prepare: prepareEmulatorPackages,
  cancel: cancelEmulatorPreparation,
};

export function createPreparationStore(commands: PreparationCommands = defaultCommands): PreparationStore {
  let state = initialPreparation;
  const listeners = new Set<() => void>();
  const update = (change: Partial<PreparationState>) => {
    state = { ...state, ...change };
    listeners.forEach((listener) => listener());
  };

  return {
    read: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async prepare(profileId, sources) {
      if (state.busy) return;
      update({ busy: true, profileId, error: null, notice: null });
      let change: Partial<PreparationState>;
      try {
        await commands.prepare(profileId, sources);
        change = { notice: preparedNotice };
      } catch (failure) {
        const error = normalizeError(failure);
        change = error.code === canceledCode ? { notice: canceledNotice } : { error };
      }
      update({ ...change, busy: false, canceling: false, revision: state.revision + 1 });
    },
    async cancel() {
      if (!state.busy || state.canceling) return;
      update({ canceling: true });
      try {
        await commands.cancel();
      } catch (failure) {
        update({ error: normalizeError(failure), canceling: false });
      }
    },
    dismiss() {
      update({ error: null, notice: null });
    },
  };
}

// The controller as the shell holds it: one store for the page's life.
export function usePreparationController(commands?: PreparationCommands): PreparationController {
  const [store] = useState(() => createPreparationStore(commands));
  const state = useSyncExternalStore(store.subscribe, store.read);
  return useMemo(
    () => ({
      ...state,
      prepare: (profileId, sources) => void store.prepare(profileId, sources),
      cancel: () => void store.cancel(),
      dismiss: store.dismiss,
    }),
    [state, store],
  );
}
