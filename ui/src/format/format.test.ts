import { describe, expect, test } from "vitest";
import { formatBytes, formatCount, formatQuantity, formatRelativeTime, formatRemaining } from "./format";

const KiB = 1024;
const MiB = 1024 ** 2;
const GiB = 1024 ** 3;
const TiB = 1024 ** 4;

describe("formatCount and formatQuantity", () => {
  test.each([
    [0, "0"],
    [999, "999"],
    [1023, "1.023"],
    [8164, "8.164"],
    [1234567, "1.234.567"],
  ])("formatCount(%d) = %s", (value, text) => {
    expect(formatCount(value)).toBe(text);
  });

  test.each([
    [0, "0 jogos"],
    [1, "1 jogo"],
    [2, "2 jogos"],
    [1204, "1.204 jogos"],
  ])("formatQuantity(%d) = %s", (value, text) => {
    expect(formatQuantity(value, "jogo", "jogos")).toBe(text);
  });
});

describe("formatBytes", () => {
  test.each([
    [null, "Tamanho não informado"],
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1.023 B"],
    [1024, "1 KiB"],
    [1536, "1,5 KiB"],
    [KiB * 1023.96, "1.024 KiB"],
    [100 * MiB, "100 MiB"],
    [1.25 * GiB, "1,3 GiB"],
    [GiB - 1, "1.024 MiB"],
    [TiB, "1 TiB"],
    [5 * 1024 * TiB, "5.120 TiB"],
  ])("formatBytes(%s) = %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("formatRemaining", () => {
  test.each([
    { left: 0, rate: MiB, text: null },
    { left: MiB, rate: 0, text: null },
    { left: -5, rate: MiB, text: null },
    { left: MiB, rate: -1, text: null },
    { left: 29 * MiB, rate: MiB, text: "menos de 1 min" },
    { left: 90 * MiB, rate: MiB, text: "cerca de 2 min" },
    { left: 59 * 60 * MiB, rate: MiB, text: "cerca de 59 min" },
    { left: 60 * 60 * MiB, rate: MiB, text: "cerca de 1 h" },
    { left: 120 * 60 * MiB, rate: MiB, text: "cerca de 2 h" },
    { left: 125 * 60 * MiB, rate: MiB, text: "cerca de 2 h 5 min" },
  ])("$left bytes at $rate per second: $text", ({ left, rate, text }) => {
    expect(formatRemaining(left, rate)).toBe(text);
  });
});

describe("formatRelativeTime (São Paulo time, UTC-3)", () => {
  // 08:00 local on 6 October 2026.
  const now = new Date("2026-10-06T11:00:00Z");
  const minutesAgo = (minutes: number) => new Date(now.getTime() - minutes * 60_000).toISOString();

  test.each([
    { text: "ontem", expected: "" },
    { text: "", expected: "" },
    { text: "2026-10-06", expected: "" },
    { text: "2026-13-01T00:00:00Z", expected: "" },
    { text: "2026-10-06T11:00:00Z", expected: "agora há pouco" },
    { text: minutesAgo(0.99), expected: "agora há pouco" },
    { text: "2026-10-06T12:30:00Z", expected: "agora há pouco" },
    { text: minutesAgo(1), expected: "há 1 min" },
    { text: minutesAgo(59.9), expected: "há 59 min" },
    { text: minutesAgo(60), expected: "hoje às 07:00" },
    { text: "2026-10-06T03:00:00Z", expected: "hoje às 00:00" },
    { text: "2026-10-06T02:59:00Z", expected: "ontem às 23:59" },
    { text: "2026-10-06T02:59:00.5-00:00", expected: "ontem às 23:59" },
    { text: "2026-10-05T03:00:00Z", expected: "ontem às 00:00" },
    { text: "2026-10-05T02:59:59Z", expected: "em 4 de out." },
    { text: "2026-01-15T17:05:00-03:00", expected: "em 15 de jan." },
  ])("$text → $expected", ({ text, expected }) => {
    expect(formatRelativeTime(text, now)).toBe(expected);
  });

  test("hours show with two digits", () => {
    const morning = new Date("2026-10-06T14:00:00Z");
    expect(formatRelativeTime("2026-10-06T12:05:00Z", morning)).toBe("hoje às 09:05");
  });
});
