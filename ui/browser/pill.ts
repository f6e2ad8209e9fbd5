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

export function expectPlacedOn(transforms: string[], tab: Box) {
  const pose = placePill(tab);
  const expected = [pose.drip, pose.nose, pose.capStart, pose.body, pose.capEnd].map(transformOf);
  transforms.map(parse).forEach((numbers, index) => {
    numbers.forEach((value, at) => expect(value).toBeCloseTo(expected[index]![at]!, 2));
  });
}
