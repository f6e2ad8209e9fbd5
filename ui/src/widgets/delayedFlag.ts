import { useEffect, useState } from "react";

// A loading flag that shows only once it has stayed up for `delayMs`, so a
// quick answer never flashes a placeholder; it drops at once.
export function delayedFlag(flag: boolean, delayMs = 120): boolean {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!flag) {
      setShown(false);
      return;
    }
    const timer = setTimeout(() => setShown(true), delayMs);
    return () => clearTimeout(timer);
  }, [flag, delayMs]);
  return flag && shown;
}
