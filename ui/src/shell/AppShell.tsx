// The window frame of the desktop application: rail, sidebar and main area.
// The screens fill it in.
export function AppShell() {
  return (
    <div className="launcher-window">
      <div className="launcher-shell">
        <nav className="app-rail" aria-label="Navegação principal" />
        <aside className="sidebar" />
        <main className="main-library">
          <div className="view-stage" />
        </main>
      </div>
    </div>
  );
}
