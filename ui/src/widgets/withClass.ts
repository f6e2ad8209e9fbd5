// A widget's own class followed by the one its user adds, if any.
export const withClass = (own: string, extra: string | undefined): string => (extra ? `${own} ${extra}` : own);
