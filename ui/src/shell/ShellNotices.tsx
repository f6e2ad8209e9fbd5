import type { ConsoleSummary } from "../client/types";
import type { PreparationController } from "../settings/preparationController";
import { IconButton } from "../widgets/IconButton";
import type { RuntimeSnapshotHandle } from "./runtimeSnapshot";

// The notices above the screens: the download reader's error and notice, and
// the emulator preparation that runs while the user goes on in the library.
export function ShellNotices({
  runtime,
  preparation,
  consoles,
}: {
  runtime: RuntimeSnapshotHandle;
  preparation: PreparationController;
  consoles: readonly ConsoleSummary[];
}) {
  return (
    <>
      {runtime.error && (
        <div className="runtime-notice error-notice" role="alert">
          <span>{runtime.error.message}</span>
          <button
            type="button"
            onClick={() => {
              runtime.clearError();
              runtime.refresh();
            }}
          >
            Verificar novamente
          </button>
        </div>
      )}
      {runtime.notice && (
        <div className="runtime-notice settings-result" role="status">
          <span>{runtime.notice}</span>
          <IconButton label="Fechar aviso" icon="close" onClick={runtime.clearNotice} />
        </div>
      )}
      {preparation.busy && (
        <div className="runtime-notice settings-result" role="status">
          <span>
            Preparando emulador de{" "}
            {consoles.find((entry) => entry.slug === preparation.profileId)?.name ?? preparation.profileId}… Você pode
            continuar na biblioteca.
          </span>
          <button
            type="button"
            className="text-button"
            aria-disabled={preparation.canceling || undefined}
            onClick={() => {
              if (!preparation.canceling) preparation.cancel();
            }}
          >
            {preparation.canceling ? "Cancelando…" : "Cancelar preparação"}
          </button>
        </div>
      )}
      {preparation.error && (
        <div className="runtime-notice error-notice" role="alert">
          <span>{preparation.error.message}</span>
          <button type="button" onClick={preparation.dismiss}>
            Fechar
          </button>
        </div>
      )}
      {preparation.notice && (
        <div className="runtime-notice settings-result" role="status">
          <span>{preparation.notice}</span>
          <IconButton label="Fechar aviso de preparação" icon="close" onClick={preparation.dismiss} />
        </div>
      )}
    </>
  );
}
