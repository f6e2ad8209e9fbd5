// Geometry of the tab bar's pill. Every piece is moved and scaled by a
// transform from the bar's top left corner (transform origin 0 0); the sheet
// gives the unscaled sizes below.

export const capWidth = 10;
export const pieceHeight = 36;
export const bodyWidth = 100;
export const dropSize = 40;
// Pill edges stay this far inside the bar.
export const boundsInset = 2;
export const frameCount = 41;

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Piece {
  x: number;
  y: number;
  sx: number;
  sy: number;
}

// In the order of the elements: trailing drip, leading nose, left cap, body, right cap.
export interface PillPose {
  drip: Piece;
  nose: Piece;
  capStart: Piece;
  body: Piece;
  capEnd: Piece;
}

export const clamp = (value: number) => Math.min(1, Math.max(0, value));

export function ease(t: number): number {
  return t < 0.5 ? 4 * t ** 3 : 1 - (2 - 2 * t) ** 3 / 2;
}

function drop(centreX: number, centreY: number, diameter: number): Piece {
  const scale = diameter / dropSize;
  return { x: centreX - diameter / 2, y: centreY - diameter / 2, sx: scale, sy: scale };
}

function span(left: number, right: number, top: number, height: number) {
  const sy = height / pieceHeight;
  return {
    capStart: { x: left, y: top, sx: 1, sy },
    body: { x: left + capWidth - 1, y: top, sx: (right - left - 2 * (capWidth - 1)) / bodyWidth, sy },
    capEnd: { x: right - capWidth, y: top, sx: 1, sy },
  };
}

// The pill at rest on a tab.
export function placePill(box: Box): PillPose {
  const centreX = box.x + box.w / 2;
  const centreY = box.y + box.h / 2;
  return {
    drip: drop(centreX, centreY, 0.56 * box.h),
    nose: drop(centreX, centreY, 0.62 * box.h),
    ...span(box.x, box.x + box.w, box.y, box.h),
  };
}

export function pillDuration(from: Box, to: Box): number {
  return 480 + Math.min(200, 0.3 * Math.abs(to.x - from.x));
}

// The pose at step m (0 to 1) of a move between two tabs of a bar whose
// inside is `barWidth` wide. The leading edge runs ahead, the trailing edge
// follows, the pill thins while it is stretched, the nose bulges ahead and the
// drip trails behind.
export function pillFrame(from: Box, to: Box, barWidth: number, m: number): PillPose {
  const d = to.x > from.x ? 1 : -1;
  const { h } = from;
  const leadOf = (box: Box) => (d > 0 ? box.x + box.w : box.x);
  const trailOf = (box: Box) => (d > 0 ? box.x : box.x + box.w);
  const lead = leadOf(from) + (leadOf(to) - leadOf(from)) * ease(clamp(m / 0.62));
  const trail = trailOf(from) + (trailOf(to) - trailOf(from)) * ease(clamp((m - 0.2) / 0.8));

  const minX = boundsInset;
  const maxX = barWidth - boundsInset;
  const left = Math.max(minX, Math.min(lead, trail));
  const right = Math.min(maxX, Math.max(lead, trail));
  const distance = Math.abs(to.x - from.x);
  const stretch = distance > 0 ? clamp((right - left - Math.max(from.w, to.w)) / distance) : 0;
  const squeeze = 1 - 0.3 * stretch;
  const middle = from.y + h / 2;

  const noseRadius = 0.31 * h;
  const noseX = Math.min(
    maxX - noseRadius,
    Math.max(minX + noseRadius, lead - d * noseRadius + d * 6 * Math.sin(Math.PI * clamp(m / 0.8))),
  );

  const dripDiameter = 0.56 * h;
  const fromCentre = from.x + from.w / 2;
  const toCentre = to.x + to.w / 2;
  const dripFree = fromCentre + (toCentre - fromCentre) * ease(clamp((m - 0.32) / 0.68));
  const dripLimit = trail - d * (5 + dripDiameter / 2);
  const dripX = d > 0 ? Math.max(dripFree, dripLimit) : Math.min(dripFree, dripLimit);

  return {
    drip: drop(dripX, middle, dripDiameter),
    nose: drop(noseX, middle, 0.62 * h * (1 - 0.12 * stretch)),
    ...span(left, right, from.y, h * squeeze),
  };
}

export function pillFrames(from: Box, to: Box, barWidth: number): PillPose[] {
  return Array.from({ length: frameCount }, (_, step) => pillFrame(from, to, barWidth, step / (frameCount - 1)));
}

const round = (value: number) => Math.round(value * 1000) / 1000;

export function pieceTransform(piece: Piece): string {
  return `translate(${round(piece.x)}px, ${round(piece.y)}px) scale(${round(piece.sx)}, ${round(piece.sy)})`;
}
