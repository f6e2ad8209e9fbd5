import { Icon, type IconName } from "./Icon";

export interface SegmentedOption<T extends string | number> {
  value: T;
  label: string;
  icon?: IconName;
  description?: string;
}

export interface SegmentedProps<T extends string | number> {
  label: string;
  value: T;
  options: readonly SegmentedOption<T>[];
  onChange: (value: T) => void;
  disabled?: boolean;
  className?: string;
}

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
      className={className ? `segmented ${className}` : "segmented"}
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
