// Settings > Geral: the theme, how many downloads run at once, and the
// shortcut editor.
import { setDownloadConcurrency } from "../client/commands";
import type { DownloadSnapshot } from "../client/types";
import type { ThemePreference } from "../shell/theme";
import { Segmented } from "../widgets/Segmented";
import { useAction } from "../widgets/useAction";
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
  const { busy, error, result, run } = useAction<"concurrency">();
  const saving = busy !== null;

  const chooseConcurrency = async (value: number) => {
    await run(
      "concurrency",
      async () => {
        await setDownloadConcurrency(value);
        refresh();
      },
      { success: "Preferência salva." },
    );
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
