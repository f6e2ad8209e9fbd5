import { useLayoutEffect, useRef, type RefObject } from "react";

// The value of the latest render, for listeners, timers and answers that
// outlive the render that set them up. Written once the render is committed,
// before any event or answer can read it.
export function useLatest<T>(value: T): RefObject<T> {
  const latest = useRef(value);
  useLayoutEffect(() => {
    latest.current = value;
  });
  return latest;
}
