// A small in-memory download queue and game state table that answer the
// Downloads screen's and the details' commands the way the native side does
// (queue order, moves, removal of finished jobs), for browser tests.
import type { NamedDownload } from "../src/client/types";
import { jobMaker } from "../src/downloads/testJobs";
import { fail, type Scenario } from "./rig";

export type FakeJob = NamedDownload;

const finished = ["ready", "canceled"];

export const fakeJob = jobMaker("2026-10-05T12:00:00Z");

export class FakeQueue {
  sessions: unknown[] = [];
  constructor(
    public jobs: FakeJob[],
    public concurrency = 2,
  ) {}

  snapshot() {
    return { jobs: this.jobs.map((job) => ({ ...job })), concurrency: this.concurrency, sessions: this.sessions };
  }

  private job(id: unknown): FakeJob {
    const job = this.jobs.find((entry) => entry.id === id);
    if (!job) throw fail("DOWNLOAD_NOT_FOUND", "Download não encontrado.");
    return job;
  }

  // Moves a job among the unfinished ones, the finished keeping their places.
  move(id: unknown, index: number) {
    const job = this.job(id);
    const open = this.jobs.filter((entry) => !finished.includes(entry.status) && entry !== job);
    open.splice(Math.min(index, open.length), 0, job);
    let next = 0;
    this.jobs = this.jobs.map((entry) => (finished.includes(entry.status) ? entry : open[next++]!));
  }

  scenario(): Scenario {
    return {
      download_list: () => this.snapshot(),
      download_move: (args) => {
        this.move(args!.id, Number(args!.index));
        return null;
      },
      download_pause: (args) => {
        this.job(args!.id).status = "paused";
        return null;
      },
      download_resume: (args) => {
        this.job(args!.id).status = "queued";
        return null;
      },
      download_remove: (args) => {
        const ids = args!.ids as string[];
        const before = this.jobs.length;
        this.jobs = this.jobs.filter((job) => !(ids.includes(job.id) && finished.includes(job.status)));
        return before - this.jobs.length;
      },
    };
  }
}
