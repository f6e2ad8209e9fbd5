// Moving focus between the controls of the visible screen, or of the topmost
// open dialog, by where they sit on screen.
import type { Direction } from "./bindings";

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function pickFocusTarget<Id>(current: Id | null, direction: Direction, rects: readonly (readonly [Id, Rect])[]): Id | null {
  const from = rects.find(([id]) => id === current);
  if (!from) return rects.length > 0 ? rects[0]![0] : null;
  const vertical = direction === "up" || direction === "down";
  const sign = direction === "up" || direction === "left" ? -1 : 1;
  const main = (r: Rect) => (vertical ? r.y + r.height / 2 : r.x + r.width / 2);
  const cross = (r: Rect) => (vertical ? r.x + r.width / 2 : r.y + r.height / 2);
  const origin = from[1];
  const c = cross(origin);
  let best: Id | null = null;
  let bestScore = Infinity;
  for (const [id, rect] of rects) {
    if (id === current) continue;
    const ahead = (main(rect) - main(origin)) * sign;
    if (!(ahead > 1)) continue;
    const start = vertical ? rect.x : rect.y;
    const end = start + (vertical ? rect.width : rect.height);
    const gap = Math.max(start - c, c - end, 0);
    const score = Math.abs(ahead) + 4 * gap;
    if (score < bestScore) {
      bestScore = score;
      best = id;
    }
  }
  return best;
}

export function activeScope(root: Document = document): Document | Element {
  const open = root.querySelectorAll('[role="dialog"][data-state="open"]');
  return open.length > 0 ? open[open.length - 1]! : root;
}

const candidateSelector = "button, input, select, a[href], summary";

function hidden(element: Element): boolean {
  if (element.closest('[inert], [aria-hidden="true"]')) return true;
  // Inside a closed disclosure only its summary shows.
  for (let node: Element | null = element; node; node = node.parentElement) {
    const details = node.parentElement;
    if (details instanceof HTMLDetailsElement && !details.open && !(node instanceof HTMLElement && node.tagName === "SUMMARY")) {
      return true;
    }
  }
  return false;
}

export function focusCandidates(scope: Document | Element): HTMLElement[] {
  const found: HTMLElement[] = [];
  for (const element of scope.querySelectorAll<HTMLElement>(candidateSelector)) {
    if ((element as HTMLButtonElement).disabled) continue;
    if (element.tabIndex < 0) continue;
    if (element.getClientRects().length === 0) continue;
    if (hidden(element)) continue;
    found.push(element);
  }
  return found;
}

function measure(element: Element): Rect {
  const box = element.getBoundingClientRect();
  return { x: box.x, y: box.y, width: box.width, height: box.height };
}

function best(list: HTMLElement[], current: HTMLElement | null, direction: Direction): HTMLElement | null {
  const pool = current && !list.includes(current) ? [current, ...list] : list;
  const rects = pool.map((element, index) => [index, measure(element)] as const);
  const chosen = pickFocusTarget(current ? pool.indexOf(current) : null, direction, rects);
  if (chosen === null) return null;
  const element = pool[chosen]!;
  return element === current ? null : element;
}

const hintAttribute = (direction: Direction) => `data-nav-${direction}`;

export function moveFocus(direction: Direction, root: Document = document): void {
  const scope = activeScope(root);
  const candidates = focusCandidates(scope);
  const active = root.activeElement;
  const current = candidates.find((element) => element === active) ?? null;
  let target: HTMLElement | null = null;
  const hint = current?.closest<HTMLElement>(`[${hintAttribute(direction)}]`) ?? null;
  const selector = hint?.getAttribute(hintAttribute(direction)) ?? null;
  let container: Element | null = null;
  if (hint && selector) {
    try {
      container = scope.querySelector(selector);
    } catch {
      container = null;
    }
  }
  if (hint && container) {
    target = best(
      candidates.filter((element) => hint.contains(element)),
      current,
      direction,
    );
    if (!target) {
      target = best(
        candidates.filter((element) => container.contains(element)),
        current,
        direction,
      );
    }
  }
  if (!target) target = best(candidates, current, direction);
  if (!target) return;
  target.focus({ preventScroll: true });
  target.scrollIntoView?.({ block: "nearest", inline: "nearest" });
}
