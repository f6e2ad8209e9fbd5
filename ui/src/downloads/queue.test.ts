import { describe, expect, test } from "vitest";
import { cleanedText, clearedText, dropIndex, expiredJobs, queueLists, queueSummary, rowMetrics } from "./queue";
import { namedJob as job } from "./testJobs";

const MiB = 1024 * 1024;

describe("groups and queue ranks", () => {
  test("open jobs in queue order, finished newest first, ranks among the queued", () => {
    const lists = queueLists([
      job("a", "ready", { updatedAt: "2026-10-01T10:00:00Z" }),
      job("b", "queued"),
      job("c", "downloading"),
      job("d", "canceled"),
      job("e", "queued"),
      job("f", "ready", { updatedAt: "2026-10-02T10:00:00Z" }),
      job("g", "error"),
      job("h", "paused"),
      job("i", "queued"),
    ]);
    expect(lists.active.map((entry) => entry.id)).toEqual(["b", "c", "e", "g", "h", "i"]);
    expect(lists.ready.map((entry) => entry.id)).toEqual(["f", "a"]);
    expect(lists.canceled.map((entry) => entry.id)).toEqual(["d"]);
    expect([...lists.ranks]).toEqual([
      ["b", 1],
      ["e", 2],
      ["i", 3],
    ]);
  });
});

describe("the queue summary", () => {
  test.each([
    {
      name: "one paused and one failed",
      jobs: [job("a", "paused"), job("b", "error")],
      title: "Downloads pausados",
      line: "1 pausado · 1 com falha",
    },
    {
      name: "only failed",
      jobs: [job("a", "error"), job("b", "error")],
      title: "Downloads com falha",
      line: "2 com falha",
    },
    {
      name: "queued and paused",
      jobs: [job("a", "queued"), job("b", "queued"), job("c", "paused"), job("d", "paused")],
      title: "Aguardando na fila",
      line: "2 na fila · 2 pausados",
    },
    {
      name: "one running with speed and size",
      jobs: [
        job("a", "downloading", { downloadedBytes: 10 * MiB, totalBytes: 100 * MiB, bytesPerSecond: MiB }),
        job("b", "queued", { totalBytes: 50 * MiB }),
      ],
      title: "Baixando 1 jogo",
      line: "1 MiB/s · cerca de 2 min · 10 MiB de 150 MiB · 1 na fila",
    },
    {
      name: "two running, one of unknown size, no speed",
      jobs: [job("a", "verifying", { downloadedBytes: 5 * MiB, totalBytes: 5 * MiB }), job("b", "installing")],
      title: "Baixando 2 jogos",
      line: "5 MiB de 5 MiB",
    },
  ])("$name", ({ jobs, title, line }) => {
    const summary = queueSummary(queueLists(jobs).active);
    expect(summary.title).toBe(title);
    expect(summary.line).toBe(line);
  });
});

describe("row metrics", () => {
  const now = new Date("2026-10-06T12:00:00Z");
  test.each([
    { entry: job("a", "queued"), rank: 1, line: "0 B · tamanho a confirmar · Próximo da fila" },
    { entry: job("a", "queued", { totalBytes: 2 * MiB }), rank: 3, line: "0 B de 2 MiB · 3º na fila" },
    {
      entry: job("a", "downloading", { downloadedBytes: MiB, totalBytes: 3 * MiB, bytesPerSecond: 1024 }),
      rank: undefined,
      line: "1 MiB de 3 MiB · 1 KiB/s · cerca de 34 min",
    },
    { entry: job("a", "downloading", { downloadedBytes: MiB }), rank: undefined, line: "1 MiB · tamanho a confirmar" },
    { entry: job("a", "verifying", { downloadedBytes: MiB, totalBytes: MiB }), rank: undefined, line: "1 MiB de 1 MiB · Conferindo a integridade" },
    { entry: job("a", "installing", { totalBytes: MiB }), rank: undefined, line: "0 B de 1 MiB · Preparando os arquivos" },
    { entry: job("a", "paused", { totalBytes: MiB }), rank: undefined, line: "0 B de 1 MiB" },
    {
      entry: job("a", "ready", { totalBytes: MiB, updatedAt: "2026-10-06T11:50:00Z" }),
      rank: undefined,
      line: "1 MiB · Concluído há 10 min",
    },
    { entry: job("a", "ready", { updatedAt: "2026-10-06T11:50:00Z" }), rank: undefined, line: "Concluído há 10 min" },
    { entry: job("a", "canceled", { updatedAt: "2026-10-06T11:30:00Z" }), rank: undefined, line: "Cancelado há 30 min" },
  ])("$line", ({ entry, rank, line }) => {
    expect(rowMetrics(entry, rank, now)).toBe(line);
  });
});

describe("the index a drop sends", () => {
  const four = ["a", "b", "c", "d"].map((id) => job(id, "queued"));
  test.each([
    { name: "third onto the lower half of the first", dragged: "c", target: "a", after: true, index: 1 },
    { name: "third onto the upper half of the first", dragged: "c", target: "a", after: false, index: 0 },
    { name: "first onto the lower half of the last", dragged: "a", target: "d", after: true, index: 3 },
    { name: "first onto the upper half of the second: in place", dragged: "a", target: "b", after: false, index: null },
    { name: "second onto the lower half of the first: in place", dragged: "b", target: "a", after: true, index: null },
    { name: "a target outside the list", dragged: "a", target: "z", after: false, index: null },
  ])("$name", ({ dragged, target, after, index }) => {
    expect(dropIndex(four, dragged, target, after)).toBe(index);
  });
});

describe("old finished entries", () => {
  const now = new Date("2026-10-06T12:00:00Z");
  const hoursAgo = (hours: number) => new Date(now.getTime() - hours * 3_600_000).toISOString();
  const jobs = [
    job("old", "ready", { updatedAt: hoursAgo(25) }),
    job("recent", "ready", { updatedAt: hoursAgo(23) }),
    job("week", "canceled", { updatedAt: hoursAgo(24 * 8) }),
    job("open", "paused", { updatedAt: hoursAgo(24 * 30) }),
    job("unreadable", "ready", { updatedAt: "ontem" }),
  ];
  test.each([
    { keep: "always" as const, ids: [] },
    { keep: "day" as const, ids: ["old", "week"] },
    { keep: "week" as const, ids: ["week"] },
  ])("$keep", ({ keep, ids }) => {
    expect(expiredJobs(jobs, keep, now).map((entry) => entry.id)).toEqual(ids);
  });

  test("texts", () => {
    expect(clearedText(1)).toBe("1 download saiu da lista.");
    expect(clearedText(3)).toBe("3 downloads saíram da lista.");
    expect(cleanedText(1)).toBe("1 download antigo saiu da lista.");
    expect(cleanedText(2)).toBe("2 downloads antigos saíram da lista.");
  });
});
