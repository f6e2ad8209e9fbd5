import { useEffect, useState } from "react";

// A loading flag that shows only once it has stayed up for `delayMs`, so a
// quick answer never flashes a placeholder; it drops at once.
export function useDelayedFlag(flag: boolean, delayMs = 120): boolean {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!flag) {
      // eslint-disable-next-line react-hooks/set-state-in-effect -- the drop goes with the timer the effect owns, so the next rise waits again
      setShown(false);
      return;
    }
    const timer = setTimeout(() => setShown(true), delayMs);
    return () => clearTimeout(timer);
  }, [flag, delayMs]);
  return flag && shown;
}
