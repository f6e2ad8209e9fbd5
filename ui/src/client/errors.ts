// The error record every screen shows: the same two keys as the native
// side's error value, and nothing else.
export interface ErrorRecord {
  code: string;
  message: string;
}

export const unexpectedErrorCode = "UNEXPECTED_ERROR";
export const unexpectedErrorMessage = "Não foi possível concluir a operação. Tente novamente.";

function isRecordLike(value: unknown): value is { code: unknown; message: unknown } {
  return typeof value === "object" && value !== null && "code" in value && "message" in value;
}

export function normalizeError(value: unknown): ErrorRecord {
  if (isRecordLike(value) && typeof value.code === "string" && typeof value.message === "string") {
    return { code: value.code, message: value.message };
  }
  if (value instanceof Error) return { code: unexpectedErrorCode, message: value.message };
  return { code: unexpectedErrorCode, message: unexpectedErrorMessage };
}
