// One function per native command. Each passes its parameters unchanged under
// the keys of the same name and hands back the pending answer: no checks, no
// catching. Callers turn rejections into error records with normalizeError.
import { invoke } from "../host/bridge";
import type {
  AccessState,
  CatalogQuery,
  CatalogState,
  ConsoleSummary,
  DownloadJob,
  DownloadSnapshot,
  DownloadStatus,
  EmulatorPackageSource,
  EmulatorRegistration,
  GamePage,
  GameState,
  LibraryGame,
  PreparationStatus,
  ProfileState,
  Session,
  SyncResult,
  UpdateState,
} from "./types";

export const getUpdateState = () => invoke<UpdateState>("update_state");
export const checkUpdate = () => invoke<UpdateState>("update_check");
export const downloadUpdate = () => invoke<UpdateState>("update_download");
export const cancelUpdate = () => invoke<UpdateState>("update_cancel");
export const installUpdate = () => invoke<null>("update_install");
export const closeApp = () => invoke<null>("app_close");

export const getAccessState = () => invoke<AccessState>("access_state");
export const connectAccess = (token: string) => invoke<AccessState>("access_connect", { token });
export const disconnectAccess = () => invoke<AccessState>("access_disconnect");

export const getCatalogState = () => invoke<CatalogState>("catalog_state");
export const syncCatalog = () => invoke<SyncResult>("catalog_sync");
export const queryGames = (query: CatalogQuery) => invoke<GamePage>("catalog_query", { query });
export const getGame = (id: string) => invoke<LibraryGame>("catalog_game", { id });
export const listConsoles = () => invoke<ConsoleSummary[]>("catalog_consoles");
export const setFavorite = (id: string, favorite: boolean) => invoke<null>("favorite_set", { id, favorite });

export const listDownloads = () => invoke<DownloadSnapshot>("download_list");
export const enqueueDownload = (id: string) => invoke<DownloadJob>("download_enqueue", { id });
export const pauseDownload = (id: string) => invoke<null>("download_pause", { id });
export const resumeDownload = (id: string) => invoke<null>("download_resume", { id });
export const refreshDownload = (id: string) => invoke<DownloadJob>("download_refresh", { id });
export const cancelDownload = (id: string) => invoke<null>("download_cancel", { id });
export const removeDownloads = (ids: string[]) => invoke<number>("download_remove", { ids });
export const clearDownloads = (statuses: DownloadStatus[]) => invoke<number>("download_clear", { statuses });
export const moveDownload = (id: string, index: number) => invoke<null>("download_move", { id, index });
export const prioritizeDownload = (id: string) => invoke<null>("download_prioritize", { id });
export const setDownloadConcurrency = (value: number) => invoke<null>("download_concurrency_set", { value });

export const getGameState = (id: string) => invoke<GameState>("game_state", { id });
export const prepareGame = (id: string) => invoke<PreparationStatus>("game_prepare", { id });
export const uninstallGame = (id: string) => invoke<null>("game_uninstall", { id });
export const launchGame = (id: string) => invoke<Session>("game_launch", { id });
export const configureEmulator = (profileId: string) => invoke<Session>("emulator_configure", { profileId });
export const stopSession = (id: string) => invoke<null>("session_stop", { id });

export const listEmulatorProfiles = () => invoke<ProfileState[]>("emulator_profiles");
export const registerEmulator = (profileId: string, binary: string, core: string | null, version: string) =>
  invoke<EmulatorRegistration>("emulator_register", { profileId, binary, core, version });
export const importSystemFile = (profileId: string, source: string) =>
  invoke<string>("system_file_import", { profileId, source });
export const prepareEmulatorPackages = (profileId: string, sources: EmulatorPackageSource[] | null) =>
  invoke<EmulatorRegistration>("emulator_package_prepare", { profileId, sources });
export const cancelEmulatorPreparation = () => invoke<null>("emulator_package_cancel");

export const commandClient = {
  getUpdateState,
  checkUpdate,
  downloadUpdate,
  cancelUpdate,
  installUpdate,
  closeApp,
  getAccessState,
  connectAccess,
  disconnectAccess,
  getCatalogState,
  syncCatalog,
  queryGames,
  getGame,
  listConsoles,
  setFavorite,
  listDownloads,
  enqueueDownload,
  pauseDownload,
  resumeDownload,
  refreshDownload,
  cancelDownload,
  removeDownloads,
  clearDownloads,
  moveDownload,
  prioritizeDownload,
  setDownloadConcurrency,
  getGameState,
  prepareGame,
  uninstallGame,
  launchGame,
  configureEmulator,
  stopSession,
  listEmulatorProfiles,
  registerEmulator,
  importSystemFile,
  prepareEmulatorPackages,
  cancelEmulatorPreparation,
} as const;

export type CommandClient = typeof commandClient;
