import { act, renderHook } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { useAction } from "./useAction";

function held() {
  let resolve!: () => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<void>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

describe("useAction", () => {
  test("one action at a time: the busy tag, the result, and a request while one runs is ignored", async () => {
    const { result } = renderHook(() => useAction<string>());
    const first = held();
    const second = vi.fn(() => Promise.resolve());
    let firstDone!: Promise<boolean>;
    act(() => {
      firstDone = result.current.run("save", () => first.promise, { success: "Salvo." });
    });
    expect(result.current.busy).toBe("save");
    expect(result.current.running.current).toBe(true);
    let ignored!: boolean;
    await act(async () => {
      ignored = await result.current.run("other", second);
    });
    expect(ignored).toBe(false);
    expect(second).not.toHaveBeenCalled();
    await act(async () => {
      first.resolve();
      expect(await firstDone).toBe(true);
    });
    expect(result.current.busy).toBeNull();
    expect(result.current.result).toBe("Salvo.");
  });

  test("a failure shows its message, or goes to the failed step; the next start clears both texts", async () => {
    const { result } = renderHook(() => useAction<string>());
    await act(async () => {
      expect(await result.current.run("a", () => Promise.reject(new Error("falhou")))).toBe(false);
    });
    expect(result.current.error).toBe("falhou");
    const failed = vi.fn();
    const settled = vi.fn();
    await act(async () => {
      await result.current.run("b", () => Promise.reject(new Error("de novo")), { failed, settled });
    });
    expect(result.current.error).toBeNull();
    expect(failed).toHaveBeenCalledWith(new Error("de novo"), true);
    expect(settled).toHaveBeenCalledWith(true);
  });

  test("after the component left, the steps hear it and no state is set", async () => {
    const { result, unmount } = renderHook(() => useAction<string>());
    const work = held();
    const succeeded = vi.fn();
    let done!: Promise<boolean>;
    act(() => {
      done = result.current.run("a", () => work.promise, { succeeded, success: "Salvo." });
    });
    unmount();
    work.resolve();
    expect(await done).toBe(true);
    expect(succeeded).toHaveBeenCalledWith(undefined, false);
    expect(result.current.result).toBeNull();
  });
});
