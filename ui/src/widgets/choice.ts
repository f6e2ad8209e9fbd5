// What the single-choice widgets (Select, Segmented) share: a named value
// picked from a list of options.
export interface ChoiceOption<T extends string | number> {
  value: T;
  label: string;
}

export interface ChoiceProps<T extends string | number, O extends ChoiceOption<T> = ChoiceOption<T>> {
  label: string;
  value: T;
  options: readonly O[];
  onChange: (value: T) => void;
  disabled?: boolean;
  className?: string;
}
