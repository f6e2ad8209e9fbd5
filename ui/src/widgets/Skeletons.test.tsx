import { render } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { Icon, iconNames } from "./Icon";
import { DownloadSkeleton, EmulatorSkeleton, GridSkeleton, ListSkeleton, StatusText } from "./Skeletons";

const classesOf = (element: Element) => [...element.children].map((child) => child.className);

describe("loading placeholders", () => {
  test("grid, list, download and emulator shapes, hidden from assistive technology", () => {
    const { container } = render(
      <>
        <GridSkeleton count={3} compact />
        <ListSkeleton count={2} />
        <DownloadSkeleton count={2} />
        <EmulatorSkeleton />
      </>,
    );
    const [grid, list, downloads, emulators] = [...container.children];
    expect(grid!.className).toBe("game-grid skeleton-grid compact");
    expect(grid!.children).toHaveLength(3);
    expect(classesOf(grid!.children[0]!)).toEqual(["skeleton skeleton-art", "skeleton skeleton-line", "skeleton skeleton-line short"]);
    expect(list!.className).toBe("game-list skeleton-grid");
    expect(list!.children[0]!.className).toBe("skeleton-game-row");
    expect(classesOf(list!.children[0]!)).toEqual(["skeleton skeleton-thumb", "skeleton skeleton-line", "skeleton skeleton-line short"]);
    expect(downloads!.className).toBe("download-list");
    expect(downloads!.children[1]!.className).toBe("download-row skeleton-row");
    expect(classesOf(downloads!.children[1]!)).toEqual(["skeleton skeleton-line", "skeleton skeleton-line short", "skeleton skeleton-bar"]);
    expect(emulators!.className).toBe("emulator-layout");
    expect(emulators!.querySelectorAll(".profile-list > .skeleton.skeleton-profile")).toHaveLength(8);
    expect(classesOf(emulators!.querySelector(".profile-form.skeleton-row")!)).toEqual([
      "skeleton skeleton-line short",
      "skeleton skeleton-line",
      "skeleton skeleton-bar",
    ]);
    for (const element of [grid, list, downloads, emulators]) expect(element!.getAttribute("aria-hidden")).toBe("true");
  });

  test("GridSkeleton without compact", () => {
    const { container } = render(<GridSkeleton count={1} />);
    expect(container.firstElementChild!.className).toBe("game-grid skeleton-grid");
  });

  test("StatusText is announced and not shown", () => {
    const { getByRole } = render(<StatusText text="Carregando jogos" />);
    const status = getByRole("status");
    expect(status.className).toBe("visually-hidden");
    expect(status.textContent).toBe("Carregando jogos");
  });
});

describe("Icon", () => {
  test("every icon is an outline on a 24 box, 20 across, stroked at 1.6 and hidden from assistive technology", () => {
    expect([...iconNames].sort()).toEqual(
      [
        "download", "installed", "settings", "play", "pause", "stop", "home", "folder", "fullscreen",
        "star", "search", "refresh", "close", "left", "right", "chevron", "down", "up", "check", "key",
        "sun", "moon", "monitor", "alert", "eye", "eyeOff", "trash", "top", "filter", "grid",
        "gridSmall", "viewCards", "viewList", "grip", "controller",
      ].sort(),
    );
    for (const name of iconNames) {
      const { container, unmount } = render(<Icon name={name} />);
      const svg = container.querySelector("svg")!;
      expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
      expect([svg.getAttribute("width"), svg.getAttribute("height")]).toEqual(["20", "20"]);
      expect(svg.getAttribute("stroke")).toBe("currentColor");
      expect(svg.getAttribute("stroke-width")).toBe("1.6");
      expect(svg.getAttribute("stroke-linecap")).toBe("round");
      expect(svg.getAttribute("stroke-linejoin")).toBe("round");
      expect(svg.getAttribute("fill")).toBe("none");
      expect(svg.getAttribute("aria-hidden")).toBe("true");
      expect(svg.children.length).toBeGreaterThan(0);
      unmount();
    }
  });

  test("a filled icon is filled with the text colour", () => {
    const { container } = render(<Icon name="star" filled />);
    expect(container.querySelector("svg")!.getAttribute("fill")).toBe("currentColor");
  });
});
