import type { ChoiceOption, ChoiceProps } from "./choice";
import { Icon, type IconName } from "./Icon";
import { withClass } from "./withClass";

export interface SegmentedOption<T extends string | number> extends ChoiceOption<T> {
  icon?: IconName;
  description?: string;
}

export type SegmentedProps<T extends string | number> = ChoiceProps<T, SegmentedOption<T>>;

export function Segmented<T extends string | number>({
  label,
  value,
  options,
  onChange,
  disabled = false,
  className,
}: SegmentedProps<T>) {
  return (
    <div
      role="radiogroup"
      className={withClass("segmented", className)}
      aria-label={label}
      aria-disabled={disabled ? "true" : undefined}
      data-value={String(value)}
    >
      {options.map((option) => {
        const checked = option.value === value;
        return (
          <button
            key={String(option.value)}
            type="button"
            role="radio"
            aria-checked={checked}
            aria-label={option.description}
            disabled={disabled}
            onClick={() => {
              if (!checked) onChange(option.value);
            }}
          >
            {option.icon && <Icon name={option.icon} />}
            <span>{option.label}</span>
          </button>
        );
      })}
    </div>
  );
}
