import { useCallback, useMemo, useRef } from "react";
import { normalizeError, type ErrorRecord } from "../client/errors";
import { appWindow } from "../host/bridge";
import { useLatest } from "../widgets/useLatest";

export interface FullscreenControl {
  toggle: () => Promise<void>;
  exit: () => Promise<void>;
}

// Toggle and exit share one routine that ignores a request while another
// runs; the control that had the focus gets it back without scrolling.
export function useFullscreenControl(onError: (error: ErrorRecord) => void): FullscreenControl {
  const running = useRef(false);
  const reportRef = useLatest(onError);

  const run = useCallback(async (mode: "toggle" | "exit") => {
    if (running.current) return;
    running.current = true;
    const focused = document.activeElement;
    try {
      const full = await appWindow.isFullscreen();
      if (mode === "toggle") await appWindow.setFullscreen(!full);
      else if (full) await appWindow.setFullscreen(false);
    } catch (error) {
      reportRef.current(normalizeError(error));
    } finally {
      running.current = false;
      if (focused instanceof HTMLElement && focused !== document.body && focused.isConnected) {
        focused.focus({ preventScroll: true });
      }
    }
  }, [reportRef]);

  const toggle = useCallback(() => run("toggle"), [run]);
  const exit = useCallback(() => run("exit"), [run]);
  // One object while the routines stay the same, so the shell's router
  // callbacks (and the key listeners built from them) are not rebuilt.
  return useMemo(() => ({ toggle, exit }), [toggle, exit]);
}
