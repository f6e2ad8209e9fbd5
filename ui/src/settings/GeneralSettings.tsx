// Settings > Geral: the theme, how many downloads run at once, and the
// shortcut editor.
import { useRef, useState } from "react";
import { setDownloadConcurrency } from "../client/commands";
import { normalizeError } from "../client/errors";
import type { DownloadSnapshot } from "../client/types";
import type { ThemePreference } from "../shell/theme";
import { Segmented } from "../widgets/Segmented";
import { useAlive } from "../widgets/useAlive";
import { ShortcutEditor } from "./ShortcutEditor";

const themeOptions = [
  { value: "system" as const, label: "Sistema", icon: "monitor" as const },
  { value: "light" as const, label: "Claro", icon: "sun" as const },
  { value: "dark" as const, label: "Escuro", icon: "moon" as const },
];

const concurrencyOptions = [1, 2, 3, 4, 5].map((value) => ({
  value,
  label: String(value),
  description: value === 1 ? "1 download" : `${value} downloads`,
}));

export interface GeneralSettingsProps {
  theme: ThemePreference;
  setTheme: (theme: ThemePreference) => void;
  snapshot: DownloadSnapshot | null;
  refresh: () => void;
}

export function GeneralSettings({ theme, setTheme, snapshot, refresh }: GeneralSettingsProps) {
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const running = useRef(false);
  const alive = useAlive();

  const chooseConcurrency = async (value: number) => {
    if (running.current) return;
    running.current = true;
    setSaving(true);
    setError(null);
    setResult(null);
    try {
      await setDownloadConcurrency(value);
      refresh();
      if (alive.current) setResult("Preferência salva.");
    } catch (failure) {
      if (alive.current) setError(normalizeError(failure).message);
    } finally {
      running.current = false;
      if (alive.current) setSaving(false);
    }
  };

  return (
    <div className="general-settings">
      <section className="settings-group" aria-labelledby="appearance-heading">
        <h3 className="settings-group-heading" id="appearance-heading">
          Aparência
        </h3>
        <div className="settings-card">
          <div className="settings-row">
            <div>
              <strong>Tema</strong>
              <p className="setting-help">Acompanhe o sistema ou fixe o claro ou o escuro.</p>
            </div>
            <Segmented label="Tema" value={theme} options={themeOptions} onChange={setTheme} />
          </div>
        </div>
      </section>
      <section className="settings-group" aria-labelledby="downloads-heading">
        <h3 className="settings-group-heading" id="downloads-heading">
          Downloads
        </h3>
        <div className="settings-card">
          <div className="settings-row">
            <div>
              <strong>Downloads simultâneos</strong>
              <p className="setting-help">Quantos jogos baixam ao mesmo tempo. Os outros esperam na fila.</p>
            </div>
            <Segmented
              label="Downloads simultâneos"
              className="numeric"
              value={snapshot?.concurrency ?? 2}
              options={concurrencyOptions}
              disabled={saving || snapshot === null}
              onChange={(value) => void chooseConcurrency(value)}
            />
          </div>
        </div>
        {error && (
          <div className="error-notice" role="alert">
            <span>{error}</span>
          </div>
        )}
        {result && (
          <div className="settings-result" role="status" data-testid="settings-result">
            <span>{result}</span>
          </div>
        )}
      </section>
      <ShortcutEditor />
    </div>
  );
}
