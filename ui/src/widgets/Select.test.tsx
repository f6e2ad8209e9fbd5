import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, test, vi } from "vitest";
import { Select, type SelectOption } from "./Select";

const options: SelectOption<string>[] = [
  { value: "name-asc", label: "Nome (A–Z)" },
  { value: "name-desc", label: "Nome (Z–A)" },
  { value: "size-desc", label: "Maior tamanho" },
  { value: "size-asc", label: "Menor tamanho" },
];

function Harness({ initial, onChange, disabled }: { initial: string; onChange: (v: string) => void; disabled?: boolean }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <Select
        label="Ordenar por"
        value={value}
        options={options}
        disabled={disabled}
        className="sort-field"
        onChange={(next) => {
          onChange(next);
          setValue(next);
        }}
      />
      <button type="button">depois</button>
    </>
  );
}

function setup(initial = "name-asc", disabled = false) {
  const onChange = vi.fn();
  const user = userEvent.setup();
  const view = render(<Harness initial={initial} onChange={onChange} disabled={disabled} />);
  const button = screen.getByRole("combobox", { name: "Ordenar por" });
  return { onChange, user, button, view };
}

const list = () => screen.queryByRole("listbox", { name: "Ordenar por" });
const activeOption = (button: HTMLElement) => document.getElementById(button.getAttribute("aria-activedescendant") ?? "");

describe("Select", () => {
  test("shows the current option; the root carries the extra class and owns the keys only while open", async () => {
    const { user, button, view } = setup("size-desc");
    const root = view.container.querySelector(".select.sort-field");
    expect(root).not.toBeNull();
    expect(button.textContent).toBe("Maior tamanho");
    expect(button.getAttribute("data-value")).toBe("size-desc");
    expect(button.getAttribute("aria-haspopup")).toBe("listbox");
    expect(button.getAttribute("aria-expanded")).toBe("false");
    expect(root!.hasAttribute("data-keyboard-owner")).toBe(false);
    await user.click(button);
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect(root!.hasAttribute("data-keyboard-owner")).toBe(true);
    expect(activeOption(button)?.textContent).toBe("Maior tamanho");
    expect(activeOption(button)?.classList.contains("active")).toBe(true);
  });

  test("a value that matches no option shows the first option, and picking it still reports it", async () => {
    const { user, button, onChange } = setup("recently-played");
    expect(button.textContent).toBe("Nome (A–Z)");
    await user.click(button);
    const first = screen.getByRole("option", { name: "Nome (A–Z)" });
    expect(first.getAttribute("aria-selected")).toBe("true");
    expect(first.querySelector("svg[data-icon='check']")).not.toBeNull();
    await user.click(first);
    expect(onChange).toHaveBeenCalledWith("name-asc");
    expect(list()).toBeNull();
  });

  test("closed, only Alt+ArrowDown opens from the keys; Enter and Space click the button", async () => {
    const { user, button } = setup();
    button.focus();
    await user.keyboard("{ArrowDown}");
    expect(list()).toBeNull();
    await user.keyboard("{Alt>}{ArrowDown}{/Alt}");
    expect(list()).not.toBeNull();
    expect(activeOption(button)?.textContent).toBe("Nome (A–Z)");
    await user.keyboard("{Escape}");
    expect(list()).toBeNull();
    expect(document.activeElement).toBe(button);
    await user.keyboard("{Enter}");
    expect(list()).not.toBeNull();
  });

  test("open, the arrows move without wrapping, Home and End jump, Enter picks", async () => {
    const { user, button, onChange } = setup();
    await user.click(button);
    await user.keyboard("{ArrowUp}");
    expect(activeOption(button)?.textContent).toBe("Nome (A–Z)");
    await user.keyboard("{End}{ArrowDown}");
    expect(activeOption(button)?.textContent).toBe("Menor tamanho");
    await user.keyboard("{Home}{ArrowDown}");
    expect(activeOption(button)?.textContent).toBe("Nome (Z–A)");
    await user.keyboard("{Enter}");
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenCalledWith("name-desc");
    expect(list()).toBeNull();
    expect(button.textContent).toBe("Nome (Z–A)");
  });

  test("picking the current option closes without a change", async () => {
    const { user, button, onChange } = setup("size-asc");
    await user.click(button);
    await user.keyboard(" ");
    expect(list()).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });

  test("Tab closes the list and lets the focus move on", async () => {
    const { user, button } = setup();
    await user.click(button);
    await user.tab();
    expect(list()).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "depois" }));
  });

  test("a click within 400 ms of a key pick is ignored; a later one opens", async () => {
    let now = 1000;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => now);
    const { user, button } = setup();
    await user.click(button);
    await user.keyboard("{ArrowDown}{Enter}");
    expect(list()).toBeNull();
    now += 399;
    await user.click(button);
    expect(list()).toBeNull();
    now += 2;
    await user.click(button);
    expect(list()).not.toBeNull();
    clock.mockRestore();
  });

  test("pointing makes an option active; pressing it keeps the focus on the button", async () => {
    const { user, button, onChange } = setup();
    await user.click(button);
    const option = screen.getByRole("option", { name: "Menor tamanho" });
    await user.hover(option);
    expect(activeOption(button)).toBe(option);
    await user.click(option);
    expect(onChange).toHaveBeenCalledWith("size-asc");
    expect(document.activeElement).toBe(button);
  });

  test("pressing outside closes the list", async () => {
    const { user, button } = setup();
    await user.click(button);
    await user.click(document.body);
    expect(list()).toBeNull();
  });

  test("disabling closes an open list", async () => {
    const onChange = vi.fn();
    const user = userEvent.setup();
    const view = render(<Harness initial="name-asc" onChange={onChange} />);
    await user.click(screen.getByRole("combobox"));
    expect(list()).not.toBeNull();
    act(() => view.rerender(<Harness initial="name-asc" onChange={onChange} disabled />));
    expect(list()).toBeNull();
  });
});
