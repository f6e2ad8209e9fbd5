// The Settings screen: a heading and a tab bar over its four sections. Each
// section starts from its initial state whenever it is shown.
import { useState } from "react";
import type { ConsoleSummary, DownloadSnapshot } from "../client/types";
import type { ThemePreference } from "../shell/theme";
import { TabBar } from "../widgets/TabBar";
import { AccessSettings } from "./AccessSettings";
import { EmulatorSettings } from "./EmulatorSettings";
import { GeneralSettings } from "./GeneralSettings";
import type { PreparationController } from "./preparationController";
import { UpdateSettings } from "./UpdateSettings";

export type SettingsSection = "general" | "access" | "updates" | "emulators";

const sections = [
  { id: "general" as const, label: "Geral", icon: "settings" as const },
  { id: "access" as const, label: "Acesso", icon: "key" as const },
  { id: "updates" as const, label: "Atualizações", icon: "refresh" as const },
  { id: "emulators" as const, label: "Emuladores", icon: "controller" as const },
];

export interface SettingsScreenProps {
  section: SettingsSection;
  setSection: (section: SettingsSection) => void;
  snapshot: DownloadSnapshot | null;
  refresh: () => void;
  consoles: readonly ConsoleSummary[];
  settingsProfile: string;
  preparation: PreparationController;
  focusAccess: boolean;
  onConnected: () => void;
  theme: ThemePreference;
  setTheme: (theme: ThemePreference) => void;
}

export function SettingsScreen(props: SettingsScreenProps) {
  const { section } = props;
  const [switched, setSwitched] = useState(false);

  return (
    <div className="library-content utility-content settings-view">
      <header className="library-heading">
        <div>
          <h1>Configurações</h1>
          <p className="heading-description">Seu computador, seus jogos, suas preferências.</p>
        </div>
      </header>
      <TabBar
        label="Seções das configurações"
        items={sections}
        selected={section}
        onChange={(next) => {
          setSwitched(true);
          props.setSection(next);
        }}
        idPrefix="settings-tab-"
        testIdPrefix="settings-section-"
        panelId="settings-section"
      />
      <div
        key={section}
        id="settings-section"
        className="settings-section view-stage"
        role="tabpanel"
        aria-labelledby={`settings-tab-${section}`}
      >
        {section === "general" && (
          <GeneralSettings theme={props.theme} setTheme={props.setTheme} snapshot={props.snapshot} refresh={props.refresh} />
        )}
        {section === "access" && (
          <AccessSettings focusCredential={props.focusAccess && !switched} onConnected={props.onConnected} />
        )}
        {section === "updates" && <UpdateSettings />}
        {section === "emulators" && (
          <EmulatorSettings
            profileId={props.settingsProfile}
            consoles={props.consoles}
            snapshot={props.snapshot}
            refresh={props.refresh}
            preparation={props.preparation}
          />
        )}
      </div>
    </div>
  );
}
