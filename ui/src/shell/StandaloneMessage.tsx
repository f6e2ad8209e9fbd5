// Shown when the page is opened anywhere but inside the desktop application.
export function StandaloneMessage() {
  return (
    <div className="standalone-message">
      <h1>Abra o aplicativo Launcher.</h1>
      <p>A biblioteca local e os favoritos estão disponíveis no aplicativo desktop.</p>
    </div>
  );
}
