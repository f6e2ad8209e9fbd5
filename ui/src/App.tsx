import { insideDesktopApp } from "./client";
import { AppShell } from "./shell/AppShell";
import { StandaloneMessage } from "./shell/StandaloneMessage";

export function App() {
  return insideDesktopApp ? <AppShell /> : <StandaloneMessage />;
}
