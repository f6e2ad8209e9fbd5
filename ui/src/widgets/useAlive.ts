import { useEffect, useRef, type RefObject } from "react";

// True while the component is mounted, so an answer that arrives after it
// left sets no state. Set again on mount: a development remount runs the
// effects twice.
export function useAlive(): RefObject<boolean> {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
