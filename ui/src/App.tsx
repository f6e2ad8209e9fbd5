import { insideDesktopApp } from "./host/bridge";
import { AppShell } from "./shell/AppShell";
import { StandaloneMessage } from "./shell/StandaloneMessage";

export function App() {
  return insideDesktopApp ? <AppShell /> : <StandaloneMessage />;
}
