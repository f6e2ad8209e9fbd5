import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { formatCount } from "../format/format";
import { Icon, type IconName } from "./Icon";
import { pieceTransform, pillDuration, pillFrames, placePill, type Box, type PillPose } from "./tabPill";
import { useLatest } from "./useLatest";
import { withClass } from "./withClass";

export interface TabBarItem<T extends string> {
  id: T;
  label: string;
  icon: IconName;
  count?: number;
}

export interface TabBarProps<T extends string> {
  label: string;
  items: readonly TabBarItem<T>[];
  selected: T;
  onChange: (id: T) => void;
  idPrefix: string;
  testIdPrefix: string;
  panelId: string;
  className?: string;
}

const pieceOrder = ["drip", "nose", "capStart", "body", "capEnd"] as const satisfies readonly (keyof PillPose)[];

function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

// A tab's box relative to the inside (padding box) of the bar.
function boxOf(bar: HTMLElement, tab: HTMLElement): Box {
  const barRect = bar.getBoundingClientRect();
  const rect = tab.getBoundingClientRect();
  return {
    x: rect.left - barRect.left - bar.clientLeft,
    y: rect.top - barRect.top - bar.clientTop,
    w: rect.width,
    h: rect.height,
  };
}

export function TabBar<T extends string>({
  label,
  items,
  selected,
  onChange,
  idPrefix,
  testIdPrefix,
  panelId,
  className,
}: TabBarProps<T>) {
  const barRef = useRef<HTMLDivElement>(null);
  const pieceRefs = useRef<(HTMLSpanElement | null)[]>([]);
  const running = useRef<Animation[]>([]);
  const previous = useRef<T | null>(null);
  const selectedRef = useLatest(selected);

  const tabRefs = useRef(new Map<T, HTMLButtonElement>());
  // The helpers read refs only, so they stay the same for the bar's life.
  const tabOf = useCallback((id: T) => tabRefs.current.get(id) ?? null, []);

  const cancelRunning = useCallback(() => {
    for (const animation of running.current) animation.cancel();
    running.current = [];
  }, []);

  const placeOn = useCallback(
    (id: T): Box | null => {
      const bar = barRef.current;
      const tab = tabOf(id);
      if (!bar || !tab) return null;
      const box = boxOf(bar, tab);
      const pose = placePill(box);
      pieceOrder.forEach((name, index) => {
        const element = pieceRefs.current[index];
        if (element) element.style.transform = pieceTransform(pose[name]);
      });
      return box;
    },
    [tabOf],
  );

  useLayoutEffect(() => {
    const bar = barRef.current;
    const from = previous.current;
    previous.current = selected;
    const fromTab = from !== null && from !== selected ? tabOf(from) : null;
    const fromBox = bar && fromTab ? boxOf(bar, fromTab) : null;
    cancelRunning();
    const toBox = placeOn(selected);
    if (!bar || !fromBox || !toBox || fromBox.x === toBox.x || reducedMotion()) return;
    if (typeof Element.prototype.animate !== "function") return;
    const frames = pillFrames(fromBox, toBox, bar.clientWidth);
    const duration = pillDuration(fromBox, toBox);
    pieceOrder.forEach((name, index) => {
      const element = pieceRefs.current[index];
      if (!element) return;
      const keyframes = frames.map((pose, step) => ({
        transform: pieceTransform(pose[name]),
        offset: step / (frames.length - 1),
      }));
      running.current.push(element.animate(keyframes, { duration, easing: "linear" }));
    });
  }, [selected, tabOf, cancelRunning, placeOn]);

  // The pill is placed again whenever the bar or any tab changes size: a
  // count that gains a digit while another loses one moves the tabs inside a
  // bar that keeps its size. A tab moves only when the bar or a tab before it
  // changes size, so sizes are all there is to watch.
  const tabSet = items.map((item) => item.id).join("\n");
  useEffect(() => {
    const bar = barRef.current;
    if (!bar || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      cancelRunning();
      placeOn(selectedRef.current);
    });
    observer.observe(bar);
    for (const tab of tabRefs.current.values()) observer.observe(tab);
    return () => {
      observer.disconnect();
      cancelRunning();
    };
  }, [cancelRunning, placeOn, selectedRef, tabSet]);

  return (
    <div
      ref={barRef}
      role="tablist"
      className={withClass("settings-tabs gooey-tabs", className)}
      aria-label={label}
    >
      <div className="tab-pill" aria-hidden="true">
        {["pill-drop", "pill-drop", "pill-cap", "pill-body", "pill-cap end"].map((pieceClass, index) => (
          <span
            key={index}
            className={pieceClass}
            ref={(element) => {
              pieceRefs.current[index] = element;
            }}
          />
        ))}
      </div>
      {items.map((item) => (
        <button
          key={item.id}
          ref={(element) => {
            if (element) tabRefs.current.set(item.id, element);
            else tabRefs.current.delete(item.id);
          }}
          type="button"
          role="tab"
          id={idPrefix + item.id}
          data-testid={testIdPrefix + item.id}
          aria-selected={item.id === selected}
          aria-controls={panelId}
          onClick={() => onChange(item.id)}
        >
          <Icon name={item.icon} />
          <span>{item.label}</span>
          {item.count !== undefined && <span className="tab-count">{formatCount(item.count)}</span>}
        </button>
      ))}
    </div>
  );
}
