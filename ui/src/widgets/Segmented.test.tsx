import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, test, vi } from "vitest";
import { Segmented } from "./Segmented";

const themes = [
  { value: "light", label: "Claro", icon: "sun" as const, description: "Tema claro" },
  { value: "dark", label: "Escuro", icon: "moon" as const },
  { value: "system", label: "Sistema", icon: "monitor" as const, description: "Seguir o sistema" },
];

describe("Segmented", () => {
  test("a radio group named by its label; options named by their description when they have one", async () => {
    const onChange = vi.fn();
    render(<Segmented label="Tema" value="dark" options={themes} onChange={onChange} className="numeric" />);
    const group = screen.getByRole("radiogroup", { name: "Tema" });
    expect(group.className).toBe("segmented numeric");
    expect(group.getAttribute("data-value")).toBe("dark");
    expect(group.hasAttribute("aria-disabled")).toBe(false);
    expect(screen.getByRole("radio", { name: "Tema claro" }).querySelector("svg[data-icon='sun']")).not.toBeNull();
    expect(screen.getByRole("radio", { name: "Escuro" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("radio", { name: "Seguir o sistema" }).getAttribute("aria-checked")).toBe("false");

    const user = userEvent.setup();
    await user.click(screen.getByRole("radio", { name: "Escuro" }));
    expect(onChange).not.toHaveBeenCalled();
    await user.click(screen.getByRole("radio", { name: "Tema claro" }));
    expect(onChange).toHaveBeenCalledWith("light");
  });

  test("disabled: marked on the group, clicks ignored", async () => {
    const onChange = vi.fn();
    render(<Segmented label="Downloads simultâneos" value={2} options={[1, 2, 3].map((n) => ({ value: n, label: String(n) }))} onChange={onChange} disabled />);
    expect(screen.getByRole("radiogroup").getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByRole("radiogroup").getAttribute("data-value")).toBe("2");
    await userEvent.setup().click(screen.getByRole("radio", { name: "3" }));
    expect(onChange).not.toHaveBeenCalled();
  });
});
