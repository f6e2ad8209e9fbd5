import { describe, expect, test } from "vitest";
import { ease, pillDuration, pillFrame, pillFrames, placePill, type Box, type PillPose } from "./tabPill";

const close = (actual: number, expected: number) => expect(actual).toBeCloseTo(expected, 6);

describe("placePill", () => {
  test("caps and body span the tab, the drops sit on its centre", () => {
    const pose = placePill({ x: 20, y: 4, w: 118, h: 36 });
    expect(pose.capStart).toEqual({ x: 20, y: 4, sx: 1, sy: 1 });
    expect(pose.body.x).toBe(29);
    close(pose.body.sx, 1);
    expect(pose.capEnd).toEqual({ x: 128, y: 4, sx: 1, sy: 1 });
    // Nose: 0.62 × 36 across, centred at (79, 22).
    close(pose.nose.sx, (0.62 * 36) / 40);
    close(pose.nose.x + (0.62 * 36) / 2, 79);
    close(pose.nose.y + (0.62 * 36) / 2, 22);
    close(pose.drip.sx, (0.56 * 36) / 40);
    close(pose.drip.x + (0.56 * 36) / 2, 79);
  });

  test("a taller tab scales every piece's height", () => {
    const pose = placePill({ x: 0, y: 0, w: 60, h: 45 });
    for (const piece of [pose.capStart, pose.body, pose.capEnd]) close(piece.sy, 45 / 36);
    close(pose.body.sx, (60 - 18) / 100);
  });
});

describe("ease", () => {
  test.each([
    [0, 0],
    [0.25, 0.0625],
    [0.5, 0.5],
    [0.75, 0.9375],
    [1, 1],
  ])("ease(%d) = %d", (t, value) => close(ease(t), value));
});

describe("pillDuration", () => {
  test.each([
    [{ x: 0 }, { x: 100 }, 510],
    [{ x: 400 }, { x: 100 }, 570],
    [{ x: 0 }, { x: 666.67 }, 680],
    [{ x: 0 }, { x: 2000 }, 680],
  ])("from %o to %o lasts %d ms", (from, to, ms) => {
    close(pillDuration({ ...from, y: 0, w: 50, h: 36 }, { ...to, y: 0, w: 50, h: 36 }), ms);
  });
});

describe("pillFrames", () => {
  const from: Box = { x: 4, y: 4, w: 100, h: 36 };
  const to: Box = { x: 304, y: 4, w: 120, h: 36 };
  const width = 500;
  const spanOf = (pose: PillPose) => ({
    left: pose.capStart.x,
    right: pose.capEnd.x + 10,
    height: pose.capStart.sy * 36,
  });

  test("41 frames from the old tab's box to the new one's", () => {
    const frames = pillFrames(from, to, width);
    expect(frames).toHaveLength(41);
    const first = spanOf(frames[0]!);
    const last = spanOf(frames[40]!);
    expect(first).toEqual({ left: 4, right: 104, height: 36 });
    close(last.left, 304);
    close(last.right, 424);
    close(last.height, 36);
  });

  test("moving right, the leading (right) edge runs ahead and the pill thins while stretched", () => {
    const pose = pillFrame(from, to, width, 0.4);
    const { left, right, height } = spanOf(pose);
    const lead = 104 + (424 - 104) * ease(0.4 / 0.62);
    const trail = 4 + (304 - 4) * ease(0.2 / 0.8);
    close(right, lead);
    close(left, trail);
    const stretch = Math.min(1, Math.max(0, (lead - trail - 120) / 300));
    close(height, 36 * (1 - 0.3 * stretch));
    close(pose.body.sx, (lead - trail - 18) / 100);
    // The caps and body stay on the old tab's top line.
    expect(pose.capStart.y).toBe(4);
    // Nose: ahead of the leading edge's inside, bulging forward.
    const noseDiameter = 0.62 * 36 * (1 - 0.12 * stretch);
    close(pose.nose.x + noseDiameter / 2, lead - 0.31 * 36 + 6 * Math.sin(Math.PI * 0.5));
    close(pose.nose.y + noseDiameter / 2, 22);
  });

  test("moving left mirrors the edges", () => {
    const pose = pillFrame(to, from, width, 0.4);
    const lead = 304 + (4 - 304) * ease(0.4 / 0.62);
    const trail = 424 + (104 - 424) * ease(0.2 / 0.8);
    close(spanOf(pose).left, lead);
    close(spanOf(pose).right, trail);
  });

  test("the drip follows the centres, but never falls further behind the trailing edge than its radius and 5 px", () => {
    const narrow: Box = { x: 4, y: 4, w: 40, h: 36 };
    const target: Box = { x: 304, y: 4, w: 40, h: 36 };
    const radius = (0.56 * 36) / 2;
    let held = 0;
    pillFrames(narrow, target, width).forEach((pose, step) => {
      const m = step / 40;
      const trail = 4 + 300 * ease(Math.min(1, Math.max(0, (m - 0.2) / 0.8)));
      const free = 24 + 300 * ease(Math.min(1, Math.max(0, (m - 0.32) / 0.68)));
      const limit = trail - (5 + radius);
      if (limit > free) held += 1;
      close(pose.drip.x + radius, Math.max(free, limit));
    });
    // Narrow tabs far apart: the trailing edge overtakes the drip for a while.
    expect(held).toBeGreaterThan(0);
  });

  test("edges and nose stay 2 px inside the bar", () => {
    const wide: Box = { x: 0, y: 0, w: 100, h: 36 };
    const far: Box = { x: 400, y: 0, w: 100, h: 36 };
    for (const pose of pillFrames(wide, far, 500)) {
      const { left, right } = spanOf(pose);
      expect(left).toBeGreaterThanOrEqual(2 - 1e-9);
      expect(right).toBeLessThanOrEqual(498 + 1e-9);
      const noseRadius = (pose.nose.sx * 40) / 2;
      expect(pose.nose.x + noseRadius).toBeLessThanOrEqual(498 - 0.31 * 36 + 1e-9);
      expect(pose.nose.x + noseRadius).toBeGreaterThanOrEqual(2 + 0.31 * 36 - 1e-9);
    }
  });
});
