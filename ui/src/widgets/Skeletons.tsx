// Loading placeholders: shapes only, hidden from assistive technology; a
// StatusText beside them says what is loading.

function times(count: number): number[] {
  return Array.from({ length: Math.max(0, count) }, (_, index) => index);
}

export function GridSkeleton({ count, compact = false }: { count: number; compact?: boolean }) {
  return (
    <div className={compact ? "game-grid skeleton-grid compact" : "game-grid skeleton-grid"} aria-hidden="true">
      {times(count).map((index) => (
        <div key={index} className="skeleton-card">
          <div className="skeleton skeleton-art" />
          <div className="skeleton skeleton-line" />
          <div className="skeleton skeleton-line short" />
        </div>
      ))}
    </div>
  );
}

export function ListSkeleton({ count }: { count: number }) {
  return (
    <div className="game-list skeleton-grid" aria-hidden="true">
      {times(count).map((index) => (
        <div key={index} className="skeleton-game-row">
          <div className="skeleton skeleton-thumb" />
          <div className="skeleton skeleton-line" />
          <div className="skeleton skeleton-line short" />
        </div>
      ))}
    </div>
  );
}

export function DownloadSkeleton({ count }: { count: number }) {
  return (
    <div className="download-list" aria-hidden="true">
      {times(count).map((index) => (
        <div key={index} className="download-row skeleton-row">
          <div className="skeleton skeleton-line" />
          <div className="skeleton skeleton-line short" />
          <div className="skeleton skeleton-bar" />
        </div>
      ))}
    </div>
  );
}

export function EmulatorSkeleton() {
  return (
    <div className="emulator-layout" aria-hidden="true">
      <div className="profile-list">
        {times(8).map((index) => (
          <div key={index} className="skeleton skeleton-profile" />
        ))}
      </div>
      <div className="profile-form skeleton-row">
        <div className="skeleton skeleton-line short" />
        <div className="skeleton skeleton-line" />
        <div className="skeleton skeleton-bar" />
      </div>
    </div>
  );
}

export function StatusText({ text }: { text: string }) {
  return (
    <div className="visually-hidden" role="status">
      {text}
    </div>
  );
}
