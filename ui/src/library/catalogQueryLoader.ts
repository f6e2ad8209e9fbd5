// One catalog query kept on screen: a request is compared by its JSON text,
// only the latest invocation's answer counts, and the last page stays while a
// new one is read or after a failure.
import { useCallback, useEffect, useRef, useState } from "react";
import { queryGames } from "../client/commands";
import { normalizeError, type ErrorRecord } from "../client/errors";
import type { CatalogQuery, GamePage } from "../client/types";
import { useAlive } from "../widgets/useAlive";
import { useLatest } from "../widgets/useLatest";

export interface CatalogQueryLoader {
  page: GamePage | null;
  loading: boolean;
  error: ErrorRecord | null;
  reload: () => void;
}

export function useCatalogQueryLoader(request: CatalogQuery | null): CatalogQueryLoader {
  const text = request === null ? null : JSON.stringify(request);
  const [page, setPage] = useState<GamePage | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<ErrorRecord | null>(null);
  const latest = useRef(0);
  const lastText = useRef<string | null | undefined>(undefined);
  const alive = useAlive();
  const currentText = useLatest(text);

  const run = useCallback((requestText: string | null) => {
    const invocation = ++latest.current;
    setError(null);
    if (requestText === null) {
      setPage(null);
      setLoading(false);
      return;
    }
    setLoading(true);
    queryGames(JSON.parse(requestText) as CatalogQuery).then(
      (answer) => {
        if (!alive.current || invocation !== latest.current) return;
        setPage(answer);
        setLoading(false);
      },
      (failure: unknown) => {
        if (!alive.current || invocation !== latest.current) return;
        setError(normalizeError(failure));
        setLoading(false);
      },
    );
  }, [alive]);

  useEffect(() => {
    if (lastText.current === text) return;
    lastText.current = text;
    run(text);
  }, [text, run]);

  const reload = useCallback(() => run(currentText.current), [run, currentText]);
  return { page, loading, error, reload };
}
