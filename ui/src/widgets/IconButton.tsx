import type { ButtonHTMLAttributes } from "react";
import { Icon, type IconName } from "./Icon";
import { withClass } from "./withClass";

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "type" | "children"> {
  // The button's accessible name: the icon alone says nothing to a reader.
  label: string;
  icon: IconName;
}

export function IconButton({ label, icon, className, ...rest }: IconButtonProps) {
  return (
    <button type="button" className={withClass("icon-button", className)} aria-label={label} {...rest}>
      <Icon name={icon} />
    </button>
  );
}
