import { useEffect, useId, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import type { ChoiceOption, ChoiceProps } from "./choice";
import { Icon } from "./Icon";
import { withClass } from "./withClass";

export type SelectOption<T extends string | number> = ChoiceOption<T>;
export type SelectProps<T extends string | number> = ChoiceProps<T>;

// The key that picks an option may also arrive as a click on the button (its
// key-up, or a gamepad's accept turned into Enter); such a click must not
// open the list again.
const keyPickGuardMs = 400;

export function Select<T extends string | number>({
  label,
  value,
  options,
  onChange,
  disabled = false,
  className,
}: SelectProps<T>) {
  const listId = useId();
  const rootRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const keyPickedAt = useRef(Number.NEGATIVE_INFINITY);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);

  const matched = options.findIndex((option) => option.value === value);
  const currentIndex = matched === -1 ? 0 : matched;
  const current = options[currentIndex];
  const optionId = (index: number) => `${listId}-option-${index}`;

  const openList = () => {
    setActive(currentIndex);
    setOpen(true);
  };

  const pick = (index: number) => {
    const option = options[index];
    setOpen(false);
    if (option && option.value !== value) onChange(option.value);
  };

  // The list never stays open on a control that was disabled.
  if (disabled && open) setOpen(false);

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      if (event.target instanceof Node && rootRef.current?.contains(event.target)) return;
      setOpen(false);
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    return () => document.removeEventListener("pointerdown", onPointerDown, true);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const item = listRef.current?.children[active];
    if (item instanceof HTMLElement && typeof item.scrollIntoView === "function") {
      item.scrollIntoView({ block: "nearest" });
    }
  }, [open, active]);

  const onButtonClick = () => {
    if (performance.now() - keyPickedAt.current < keyPickGuardMs) return;
    if (open) setOpen(false);
    else openList();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (!open) {
      if (event.altKey && event.key === "ArrowDown") {
        event.preventDefault();
        openList();
      }
      return;
    }
    const last = options.length - 1;
    switch (event.key) {
      case "ArrowDown":
        setActive((index) => Math.min(index + 1, last));
        break;
      case "ArrowUp":
        setActive((index) => Math.max(index - 1, 0));
        break;
      case "Home":
        setActive(0);
        break;
      case "End":
        setActive(last);
        break;
      case "Enter":
      case " ":
        keyPickedAt.current = performance.now();
        pick(active);
        break;
      case "Escape":
        setOpen(false);
        break;
      case "Tab":
        setOpen(false);
        return;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
  };

  const onOptionClick = (index: number) => {
    pick(index);
    buttonRef.current?.focus();
  };

  return (
    <div
      ref={rootRef}
      className={withClass("select", className)}
      data-keyboard-owner={open ? "true" : undefined}
    >
      <button
        ref={buttonRef}
        type="button"
        className="select-button"
        role="combobox"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open ? optionId(active) : undefined}
        data-value={String(value)}
        disabled={disabled}
        onClick={onButtonClick}
        onKeyDown={onKeyDown}
      >
        <span>{current?.label}</span>
        <Icon name="chevron" />
      </button>
      {open && (
        <ul ref={listRef} id={listId} role="listbox" className="select-list" aria-label={label}>
          {options.map((option, index) => (
            <li
              key={String(option.value)}
              id={optionId(index)}
              role="option"
              aria-selected={index === currentIndex}
              className={index === active ? "active" : undefined}
              onPointerMove={() => setActive(index)}
              onMouseDown={(event: MouseEvent) => event.preventDefault()}
              onClick={() => onOptionClick(index)}
            >
              <span>{option.label}</span>
              {index === currentIndex && <Icon name="check" />}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
