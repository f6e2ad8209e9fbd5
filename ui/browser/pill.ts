// Where a tab bar's pill rests, read in the page, and the check that it sits
// on a tab: each piece's transform against the pose placePill gives for the
// tab's box inside its bar.
import type { Page } from "playwright-core";
import { expect } from "vitest";
import { placePill, type Box } from "../src/widgets/tabPill";

export async function pillState(page: Page, selectedId: string) {
  return page.evaluate((id) => {
    const selected = document.getElementById(id)!;
    const bar = selected.closest<HTMLElement>(".gooey-tabs")!;
    const barRect = bar.getBoundingClientRect();
    const tab = selected.getBoundingClientRect();
    const pill = bar.querySelector<HTMLElement>(".tab-pill")!;
    const pieces = [...pill.querySelectorAll<HTMLElement>(":scope > span")];
    return {
      bar: { w: barRect.width, h: barRect.height },
      tab: { x: tab.left - barRect.left - bar.clientLeft, y: tab.top - barRect.top - bar.clientTop, w: tab.width, h: tab.height },
      transforms: pieces.map((piece) => piece.style.transform),
      running: pill.getAnimations({ subtree: true }).filter((animation) => animation.playState === "running").length,
      durations: pill.getAnimations({ subtree: true }).map((animation) => animation.effect?.getTiming().duration),
    };
  }, selectedId);
}

const transformOf = (piece: { x: number; y: number; sx: number; sy: number }) => [piece.x, piece.y, piece.sx, piece.sy];
const parse = (transform: string) => (transform.match(/-?[\d.]+/g) ?? []).map(Number);

// The pieces that sit off the pose for the tab, each as "piece: seen, wanted"
// (to two decimals, as toBeCloseTo would judge them).
function misplaced(transforms: string[], tab: Box): string[] {
  const pose = placePill(tab);
  const expected = [pose.drip, pose.nose, pose.capStart, pose.body, pose.capEnd].map(transformOf);
  return transforms.flatMap((transform, index) => {
    const wanted = expected[index]!;
    const seen = parse(transform);
    const off = seen.length !== wanted.length || seen.some((value, at) => Math.abs(value - wanted[at]!) >= 0.005);
    return off ? [`piece ${index}: ${seen.join(" ")}, wanted ${wanted.join(" ")}`] : [];
  });
}

export function expectPlacedOn(transforms: string[], tab: Box) {
  expect(misplaced(transforms, tab)).toEqual([]);
}

// The state once the pill is placed on the tab. After a change of size the
// pill is placed again by a resize observer, which the browser runs in a
// frame of its own choosing, so this waits for the placing itself. The first
// state that is placed is returned: if the change started an animation, it is
// still running in that state.
export async function placedPill(page: Page, selectedId: string) {
  let state = await pillState(page, selectedId);
  await expect
    .poll(async () => {
      state = await pillState(page, selectedId);
      return misplaced(state.transforms, state.tab);
    })
    .toEqual([]);
  return state;
}
