import { useCallback, useMemo } from "react";
import { normalizeError, type ErrorRecord } from "../client/errors";
import { appWindow } from "../host/bridge";
import { useAction } from "../widgets/useAction";
import { useLatest } from "../widgets/useLatest";

export interface FullscreenControl {
  toggle: () => Promise<void>;
  exit: () => Promise<void>;
}

// Toggle and exit share one routine that ignores a request while another
// runs; the control that had the focus gets it back without scrolling.
export function useFullscreenControl(onError: (error: ErrorRecord) => void): FullscreenControl {
  const reportRef = useLatest(onError);
  const { run: runAction } = useAction<"toggle" | "exit">();

  const run = useCallback(
    async (mode: "toggle" | "exit") => {
      let focused: Element | null = null;
      await runAction(
        mode,
        async () => {
          const full = await appWindow.isFullscreen();
          if (mode === "toggle") await appWindow.setFullscreen(!full);
          else if (full) await appWindow.setFullscreen(false);
        },
        {
          start: () => {
            focused = document.activeElement;
          },
          failed: (error) => reportRef.current(normalizeError(error)),
          settled: () => {
            if (focused instanceof HTMLElement && focused !== document.body && focused.isConnected) {
              focused.focus({ preventScroll: true });
            }
          },
        },
      );
    },
    [runAction, reportRef],
  );

  const toggle = useCallback(() => run("toggle"), [run]);
  const exit = useCallback(() => run("exit"), [run]);
  // One object while the routines stay the same, so the shell's router
  // callbacks (and the key listeners built from them) are not rebuilt.
  return useMemo(() => ({ toggle, exit }), [toggle, exit]);
}
