import { act, renderHook } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { useDelayedFlag } from "./delayedFlag";

describe("useDelayedFlag", () => {
  test("true only once the flag has stayed true for the whole delay; false at once", () => {
    vi.useFakeTimers();
    const { result, rerender } = renderHook(({ flag, delay }) => useDelayedFlag(flag, delay), {
      initialProps: { flag: false, delay: undefined as number | undefined },
    });
    expect(result.current).toBe(false);

    rerender({ flag: true, delay: undefined });
    act(() => vi.advanceTimersByTime(119));
    expect(result.current).toBe(false);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current).toBe(true);

    rerender({ flag: false, delay: undefined });
    expect(result.current).toBe(false);

    // A flag that drops before the delay never shows.
    rerender({ flag: true, delay: 300 });
    act(() => vi.advanceTimersByTime(200));
    rerender({ flag: false, delay: 300 });
    rerender({ flag: true, delay: 300 });
    act(() => vi.advanceTimersByTime(299));
    expect(result.current).toBe(false);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current).toBe(true);
  });
});
