// The library's search box, which the find key, the search keyboard and the
// dialogs' focus return all reach by its accessible name.
export const searchBoxLabel = "Buscar jogos";

export function searchBox(): HTMLElement | null {
  return document.querySelector<HTMLElement>(`input[aria-label="${searchBoxLabel}"]`);
}

export function focusSearchBox(): void {
  searchBox()?.focus();
}
