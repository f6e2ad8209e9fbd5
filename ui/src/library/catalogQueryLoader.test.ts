import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import type { CatalogQuery } from "../client/types";
import { installShim, recordingShim } from "../testing/recordingShim";
import { useCatalogQueryLoader } from "./catalogQueryLoader";

const pageOf = (label: string) => ({ totalBytes: 0, items: [{ id: label }], total: 1, page: 1, pageSize: 48 });

function heldHost() {
  const replies: { args: unknown; resolve: (value: unknown) => void; reject: (error: unknown) => void }[] = [];
  const host = recordingShim({
    catalog_query: (args) => new Promise((resolve, reject) => replies.push({ args, resolve, reject })),
  });
  installShim(host.shim);
  return { host, replies };
}

const query = (text: string): CatalogQuery => ({ page: 1, pageSize: 48, query: text });

describe("useCatalogQueryLoader", () => {
  test("answers out of order: only the latest one shows", async () => {
    const { replies } = heldHost();
    const { result, rerender } = renderHook(({ request }) => useCatalogQueryLoader(request), {
      initialProps: { request: query("a") as CatalogQuery | null },
    });
    rerender({ request: query("ab") });
    expect(replies).toHaveLength(2);
    await act(async () => replies[1]!.resolve(pageOf("second")));
    expect(result.current.page?.items[0]).toEqual({ id: "second" });
    expect(result.current.loading).toBe(false);
    await act(async () => replies[0]!.resolve(pageOf("first")));
    expect(result.current.page?.items[0]).toEqual({ id: "second" });
  });

  test("an identical request sends nothing; reload sends it again", async () => {
    const { host, replies } = heldHost();
    const { result, rerender } = renderHook(({ request }) => useCatalogQueryLoader(request), {
      initialProps: { request: query("") as CatalogQuery | null },
    });
    rerender({ request: query("") });
    expect(host.calls).toHaveLength(1);
    expect(host.calls[0]!.args).toEqual({ query: { page: 1, pageSize: 48, query: "" } });
    act(() => result.current.reload());
    expect(replies).toHaveLength(2);
  });

  test("a failure keeps the page and sets the error; no request drops the page", async () => {
    const { replies } = heldHost();
    const { result, rerender } = renderHook(({ request }) => useCatalogQueryLoader(request), {
      initialProps: { request: query("a") as CatalogQuery | null },
    });
    await act(async () => replies[0]!.resolve(pageOf("kept")));
    rerender({ request: query("b") });
    expect(result.current.loading).toBe(true);
    expect(result.current.page?.items[0]).toEqual({ id: "kept" });
    await act(async () => replies[1]!.reject({ code: "INVALID_QUERY", message: "Confira os filtros e tente novamente." }));
    await waitFor(() => expect(result.current.error?.code).toBe("INVALID_QUERY"));
    expect(result.current.page?.items[0]).toEqual({ id: "kept" });
    rerender({ request: null });
    expect(result.current).toMatchObject({ page: null, loading: false, error: null });
  });
});
