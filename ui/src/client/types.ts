// The records the native side sends, with the keys it writes. The client
// checks none of them; each screen reads the fields it shows. Records that no
// screen reads yet stay open until a screen does.

export type Family = "nintendo" | "playstation";
export type SourceStatus = "candidate" | "manual" | "missing" | "review";
export type Compatibility = "untested" | "verified" | "experimental" | "unsupported";

export type SortOrder =
  | "name-asc"
  | "name-desc"
  | "size-desc"
  | "size-asc"
  | "console"
  | "recently-played"
  | "recently-installed";
export type InstallationFilter = "installed" | "available";
export type SizeFilter = "small" | "medium" | "large" | "huge";

export interface CatalogQuery {
  query?: string | null;
  family?: Family | null;
  consoleSlug?: string | null;
  favoritesOnly?: boolean | null;
  installedOnly?: boolean | null;
  installation?: InstallationFilter | null;
  size?: SizeFilter | null;
  sort?: SortOrder | null;
  page: number;
  pageSize: number;
}

export interface LibraryGame {
  id: string;
  name: string;
  consoleSlug: string;
  reportedSizeBytes: number | null;
  coverUrl: string | null;
  sourceStatus: SourceStatus;
  compatibility: Compatibility;
  active: boolean;
  favorite: boolean;
  installed: boolean;
  lastPlayedAt: string | null;
}

export interface GamePage {
  totalBytes: number;
  items: LibraryGame[];
  total: number;
  page: number;
  pageSize: number;
}

export interface ConsoleSummary {
  slug: string;
  name: string;
  family: Family;
  emulator: string;
  total: number;
}

export interface CatalogState {
  revision: string | null;
  syncedAt: string | null;
  total: number;
}

export interface SyncResult {
  changed: boolean;
  state: CatalogState;
}

export type DownloadStatus =
  | "queued"
  | "downloading"
  | "paused"
  | "verifying"
  | "installing"
  | "ready"
  | "canceled"
  | "error";

export const downloadStatuses: readonly DownloadStatus[] = [
  "queued",
  "downloading",
  "paused",
  "verifying",
  "installing",
  "ready",
  "canceled",
  "error",
];

export interface DownloadJob {
  id: string;
  gameId: string;
  status: DownloadStatus;
  downloadedBytes: number;
  totalBytes: number | null;
  bytesPerSecond: number;
  error: { code: string; message: string } | null;
}

export type SessionStatus = string;

export interface Session {
  id: string;
  gameId: string | null;
  // Older snapshots in tests leave these out; the native side always sends them.
  profileId?: string;
  purpose?: string;
  status: SessionStatus;
  startedAt: string;
  error: { code: string; message: string } | null;
  exitCode: number | null;
}

// One job as the download list shows it: the job joined with its game.
export interface NamedDownload extends DownloadJob {
  name: string;
  consoleSlug: string;
  coverUrl: string | null;
  addedAt: string;
  updatedAt: string;
}

export interface DownloadSnapshot {
  jobs: NamedDownload[];
  concurrency: number;
  sessions: Session[];
}

export interface PreparationIssue {
  code: string;
  message: string;
}

export interface GameState {
  installed: boolean;
  canInstall: boolean;
  preparation: { ready: boolean; issues: PreparationIssue[] } | null;
  issue: PreparationIssue | null;
  history: Session[];
}

export type EmulatorKind = "retroArch" | "ppsspp" | "melonDs" | "azahar" | "dolphin" | "pcsx2" | "cemu" | "eden" | "rpcs3";

export type UpdatePhase =
  | "idle"
  | "checking"
  | "available"
  | "downloading"
  | "verifying"
  | "ready"
  | "installing"
  | "restartRequired"
  | "failed";

export interface UpdateRelease {
  version: string;
  // The native side writes null for a release published without notes.
  notes: string | null;
  [key: string]: unknown;
}

export interface UpdateState {
  currentVersion: string;
  configured: boolean;
  phase: UpdatePhase;
  release: UpdateRelease | null;
  downloadedBytes: number;
  totalBytes: number | null;
  error: { code: string; message: string } | null;
}

export interface AccessState {
  apiUrl: string;
  credentialSaved: boolean;
  requiresCredential: boolean;
}
export interface SystemFileRequirement {
  name: string;
  [key: string]: unknown;
}

export interface EmulatorProfile {
  id: string;
  consoleSlug: string;
  kind: EmulatorKind;
  version: string;
  coreName: string | null;
  systemFiles: SystemFileRequirement[];
  inputNotes: string[];
  experimental: boolean;
  [key: string]: unknown;
}

export interface EmulatorRegistration {
  binary: string;
  core: string | null;
  dataDirectory: string | null;
  memstickDirectory: string | null;
  [key: string]: unknown;
}

export interface PreparationStatus {
  ready: boolean;
  issues: PreparationIssue[];
}

export interface EmulatorPackage {
  id: string;
  name: string;
  version: string;
  sizeBytes: number;
  [key: string]: unknown;
}

export interface ProfileState {
  profile: EmulatorProfile;
  registration: EmulatorRegistration | null;
  status: PreparationStatus;
  packages: EmulatorPackage[];
  canConfigure: boolean;
}

export interface EmulatorPackageSource {
  packageId: string;
  source: string;
}
