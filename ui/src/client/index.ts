// The front end's one way to the native side: a function per command, the
// error record every screen shows, the console order and whether the page
// runs inside the desktop application.
export * from "./commands";
export { normalizeError, unexpectedErrorCode, unexpectedErrorMessage, type ErrorRecord } from "./errors";
export * from "./consoles";
export { insideDesktopApp } from "../host/bridge";
