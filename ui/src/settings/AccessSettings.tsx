// Settings > Acesso: connects this computer to the catalog server with the
// credential the user was given. The credential never comes back to the page;
// the section only learns whether one is saved.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { connectAccess, disconnectAccess, getAccessState } from "../client/commands";
import { normalizeError } from "../client/errors";
import type { AccessState } from "../client/types";
import { Icon } from "../widgets/Icon";
import { useAlive } from "../widgets/useAlive";

export const credentialLimit = 128;

export interface AccessSettingsProps {
  focusCredential: boolean;
  onConnected: () => void;
}

function statusText(state: AccessState): string {
  if (state.credentialSaved) return "Acesso salvo neste computador.";
  if (state.requiresCredential) return "Nenhuma credencial salva neste computador.";
  return "Catálogo local de desenvolvimento.";
}

export function AccessSettings({ focusCredential, onConnected }: AccessSettingsProps) {
  const [state, setState] = useState<AccessState | null>(null);
  const [text, setText] = useState("");
  const [shown, setShown] = useState(false);
  const [loading, setLoading] = useState(true);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const busy = useRef(false);
  const alive = useAlive();
  const field = useRef<HTMLInputElement>(null);
  const focused = useRef(false);

  useEffect(() => {
    let current = true;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the effect starts the read from the host, and the loading mark belongs to that read
    setLoading(true);
    setError(null);
    getAccessState().then(
      (next) => {
        if (current) setState(next);
      },
      (failure: unknown) => {
        if (current) setError(normalizeError(failure).message);
      },
    ).finally(() => {
      if (current) setLoading(false);
    });
    return () => {
      current = false;
    };
  }, [reload]);

  useEffect(() => {
    if (!focusCredential || !state || focused.current) return;
    focused.current = true;
    field.current?.focus();
  }, [focusCredential, state]);

  const run = useCallback(
    async (request: () => Promise<AccessState>, success: string, connected: boolean) => {
      if (busy.current) return;
      busy.current = true;
      setRunning(true);
      setError(null);
      setResult(null);
      try {
        const next = await request();
        if (alive.current) {
          setState(next);
          setText("");
          setShown(false);
          setResult(success);
        }
        // The catalog follows the new credential even when the section
        // closed while the connect ran: the shell's refresh outlives it.
        if (connected) onConnected();
      } catch (failure) {
        if (alive.current) setError(normalizeError(failure).message);
      } finally {
        busy.current = false;
        if (alive.current) setRunning(false);
      }
    },
    [alive, onConnected],
  );

  const trimmed = text.trim();
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (trimmed === "") return;
    void run(() => connectAccess(trimmed), "Credencial verificada e salva.", true);
  };

  return (
    <section className="access-settings" aria-labelledby="access-heading">
      <h3 className="settings-group-heading" id="access-heading">
        Acesso ao catálogo
      </h3>
      <p className="setting-help">Conecte este computador à sua biblioteca compartilhada.</p>
      {loading && <p className="setting-help">Verificando acesso salvo…</p>}
      {error && (
        <div className="error-notice" role="alert">
          <span>{error}</span>
          {!state && (
            <button type="button" disabled={loading} onClick={() => setReload((count) => count + 1)}>
              Verificar acesso salvo
            </button>
          )}
        </div>
      )}
      {state && (
        <div className="settings-card">
          <div className="settings-row access-summary">
            <span className={state.credentialSaved || !state.requiresCredential ? "status-dot ready" : "status-dot missing"} />
            <div>
              <p className="access-status">{statusText(state)}</p>
              <p className="access-endpoint">{state.apiUrl}</p>
            </div>
          </div>
          <form className="settings-row access-form" onSubmit={submit}>
            <label htmlFor="access-credential">Credencial de acesso</label>
            <div className="inline-field">
              <div className="secret-field">
                <input
                  ref={field}
                  id="access-credential"
                  type={shown ? "text" : "password"}
                  autoComplete="off"
                  autoCapitalize="off"
                  autoCorrect="off"
                  spellCheck={false}
                  maxLength={credentialLimit}
                  disabled={running}
                  placeholder="Cole a credencial que você recebeu"
                  value={text}
                  onChange={(event) => setText(event.target.value.slice(0, credentialLimit))}
                />
                <button
                  type="button"
                  className="secret-toggle"
                  aria-label="Mostrar credencial"
                  aria-pressed={shown}
                  aria-controls="access-credential"
                  title={shown ? "Ocultar credencial" : "Mostrar credencial"}
                  onPointerDown={(event) => event.preventDefault()}
                  onMouseDown={(event) => event.preventDefault()}
                  onClick={() => setShown((value) => !value)}
                >
                  <Icon name={shown ? "eyeOff" : "eye"} />
                </button>
              </div>
              <button type="submit" className="primary-button" disabled={running || trimmed === ""}>
                {running ? "Aguarde…" : state.credentialSaved ? "Substituir credencial" : "Conectar"}
              </button>
            </div>
            <p className="setting-help">A credencial fica no cofre do sistema.</p>
          </form>
          {state.credentialSaved && (
            <div className="settings-row">
              <div>
                <strong>Remover acesso deste computador</strong>
                <p className="setting-help">Seus jogos, favoritos e saves continuam neste computador.</p>
              </div>
              <button
                type="button"
                className="secondary-button"
                disabled={running}
                onClick={() =>
                  void run(
                    disconnectAccess,
                    "Acesso removido deste computador. Seus jogos e saves foram preservados.",
                    false,
                  )
                }
              >
                Remover acesso
              </button>
            </div>
          )}
        </div>
      )}
      {result && (
        <div className="settings-result" role="status">
          <span>{result}</span>
        </div>
      )}
    </section>
  );
}
