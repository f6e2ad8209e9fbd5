import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, test, vi } from "vitest";
import { TabBar } from "./TabBar";

const items = [
  { id: "general", label: "Geral", icon: "settings" as const },
  { id: "access", label: "Acesso", icon: "key" as const },
  { id: "downloads", label: "Fila", icon: "download" as const, count: 1204 },
];

describe("TabBar", () => {
  test("tabs with ids, test ids, selection, the controlled panel and counts; the pill pieces in order", async () => {
    const onChange = vi.fn();
    const { container } = render(
      <TabBar
        label="Seções"
        items={items}
        selected="access"
        onChange={onChange}
        idPrefix="settings-tab-"
        testIdPrefix="tab-"
        panelId="settings-panel"
        className="extra"
      />,
    );
    const list = screen.getByRole("tablist", { name: "Seções" });
    expect(list.className).toBe("settings-tabs gooey-tabs extra");
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((tab) => tab.id)).toEqual(["settings-tab-general", "settings-tab-access", "settings-tab-downloads"]);
    expect(tabs.map((tab) => tab.getAttribute("data-testid"))).toEqual(["tab-general", "tab-access", "tab-downloads"]);
    expect(tabs.map((tab) => tab.getAttribute("aria-selected"))).toEqual(["false", "true", "false"]);
    expect(tabs.every((tab) => tab.getAttribute("aria-controls") === "settings-panel")).toBe(true);
    expect(tabs[2]!.querySelector(".tab-count")?.textContent).toBe("1.204");
    expect(tabs[0]!.querySelector(".tab-count")).toBeNull();

    const pill = container.querySelector(".tab-pill")!;
    expect(pill.getAttribute("aria-hidden")).toBe("true");
    expect([...pill.children].map((piece) => piece.className)).toEqual([
      "pill-drop",
      "pill-drop",
      "pill-cap",
      "pill-body",
      "pill-cap end",
    ]);

    await userEvent.setup().click(screen.getByRole("tab", { name: "Geral" }));
    expect(onChange).toHaveBeenCalledWith("general");
  });
});
