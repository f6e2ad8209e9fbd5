import { useCallback, useRef, useState, type RefObject } from "react";
import { normalizeError } from "../client/errors";
import { useAlive } from "./useAlive";

// Each step that gets `alive` runs also after the component left, so work
// outside the component (a focus to put back, a report) still happens.
export interface ActionSteps<T> {
  // Runs once the action is let through, before its work starts.
  start?: () => void;
  // The result text shown once the work has succeeded.
  success?: string | undefined;
  succeeded?: (value: T, alive: boolean) => void;
  // Takes the failure instead of the action's error text.
  failed?: (failure: unknown, alive: boolean) => void;
  // Runs when the action has ended either way, once the next one is allowed.
  settled?: (alive: boolean) => void;
}

export interface Action<Tag> {
  // Which action runs (the caller's tag), or null.
  busy: Tag | null;
  error: string | null;
  result: string | null;
  // True while an action runs, for code that must see it in the same turn.
  running: RefObject<boolean>;
  // Resolves true when the work succeeded, false when it failed or another
  // action was still running (then nothing happens).
  run: <T>(tag: Tag, work: () => Promise<T>, steps?: ActionSteps<T>) => Promise<boolean>;
}

// One action at a time: a second request while one runs is ignored, the
// previous error and result are cleared when one starts, and an answer that
// arrives after the component left sets no state.
export function useAction<Tag>(): Action<Tag> {
  const [busy, setBusy] = useState<Tag | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const running = useRef(false);
  const aliveRef = useAlive();

  const run = useCallback(
    async <T,>(tag: Tag, work: () => Promise<T>, steps: ActionSteps<T> = {}): Promise<boolean> => {
      if (running.current) return false;
      running.current = true;
      setBusy(() => tag);
      setError(null);
      setResult(null);
      steps.start?.();
      let done = false;
      try {
        const value = await work();
        steps.succeeded?.(value, aliveRef.current);
        if (aliveRef.current && steps.success) setResult(steps.success);
        done = true;
      } catch (failure) {
        if (steps.failed) steps.failed(failure, aliveRef.current);
        else if (aliveRef.current) setError(normalizeError(failure).message);
      } finally {
        running.current = false;
        if (aliveRef.current) setBusy(null);
        steps.settled?.(aliveRef.current);
      }
      return done;
    },
    [aliveRef],
  );

  return { busy, error, result, running, run };
}
