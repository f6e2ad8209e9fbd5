import { describe, expect, test } from "vitest";
import { normalizeError } from "./errors";

const fallback = "Não foi possível concluir a operação. Tente novamente.";

describe("normalizeError", () => {
  test.each([
    {
      name: "an error object keeps only its code and message",
      value: { code: "ACCESS_DENIED", message: "Acesso negado.", detail: "x", status: 403 },
      expected: { code: "ACCESS_DENIED", message: "Acesso negado." },
    },
    {
      name: "a plain text, even one that reads like a message",
      value: "Não foi possível conectar ao servidor.",
      expected: { code: "UNEXPECTED_ERROR", message: fallback },
    },
    {
      name: "an exception with an empty message keeps the empty message",
      value: new Error(""),
      expected: { code: "UNEXPECTED_ERROR", message: "" },
    },
    {
      name: "an exception keeps its own message",
      value: new TypeError("falhou"),
      expected: { code: "UNEXPECTED_ERROR", message: "falhou" },
    },
    {
      name: "a numeric code is no error record",
      value: { code: 500, message: "Erro interno" },
      expected: { code: "UNEXPECTED_ERROR", message: fallback },
    },
    {
      name: "a message that is not a text",
      value: { code: "X", message: null },
      expected: { code: "UNEXPECTED_ERROR", message: fallback },
    },
    { name: "null", value: null, expected: { code: "UNEXPECTED_ERROR", message: fallback } },
    { name: "undefined", value: undefined, expected: { code: "UNEXPECTED_ERROR", message: fallback } },
    { name: "a number", value: 42, expected: { code: "UNEXPECTED_ERROR", message: fallback } },
  ])("$name", ({ value, expected }) => {
    const record = normalizeError(value);
    expect(record).toStrictEqual(expected);
    expect(Object.keys(record)).toEqual(["code", "message"]);
  });

  test("an exception that also carries code and message texts is read as an error record", () => {
    const error = Object.assign(new Error("texto"), { code: "DOWNLOAD_CANCELED" });
    expect(normalizeError(error)).toStrictEqual({ code: "DOWNLOAD_CANCELED", message: "texto" });
  });
});
