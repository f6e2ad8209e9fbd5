import { consoleOrder } from "../client/consoles";
import type { CatalogQuery, ConsoleSummary, Family } from "../client/types";
import { formatCount } from "../format/format";
import { Icon } from "../widgets/Icon";
import { familyLabels } from "./query";

interface ConsoleListProps {
  consoles: readonly ConsoleSummary[];
  // Whether the list has been read: until then there is nothing to count.
  consolesRead: boolean;
  query: CatalogQuery;
  changeQuery: (changes: Partial<CatalogQuery>) => void;
}

const families: readonly Family[] = ["nintendo", "playstation"];

export function ConsoleList({ consoles, consolesRead, query, changeQuery }: ConsoleListProps) {
  const shown = consoles.filter((entry) => entry.total > 0);
  const noneChosen = !query.consoleSlug && !query.family;
  return (
    <div className="console-filters">
      <div className="sidebar-label">{consolesRead ? `Consoles ${shown.length}` : "Consoles"}</div>
      <button
        type="button"
        className={noneChosen ? "console-option all-consoles selected" : "console-option all-consoles"}
        onClick={() => changeQuery({ consoleSlug: null, family: null })}
      >
        <span>
          <Icon name="home" />
          Todos os consoles
        </span>
      </button>
      {families.map((family) => {
        const members = shown
          .filter((entry) => entry.family === family)
          .sort((a, b) => consoleOrder(a.slug) - consoleOrder(b.slug));
        if (members.length === 0) return null;
        const familySelected = query.family === family && !query.consoleSlug;
        return (
          <section key={family}>
            <button
              type="button"
              className={familySelected ? "family-option selected" : "family-option"}
              aria-label={`Família ${familyLabels[family]}`}
              onClick={() => changeQuery({ family, consoleSlug: null })}
            >
              <span>{familyLabels[family]}</span>
              <Icon name="right" />
            </button>
            {members.map((entry) => {
              const selected = query.consoleSlug === entry.slug;
              return (
                <button
                  key={entry.slug}
                  type="button"
                  className={selected ? "console-option selected" : "console-option"}
                  aria-label={entry.name}
                  aria-pressed={selected}
                  onClick={() => changeQuery({ family: entry.family, consoleSlug: entry.slug })}
                >
                  <span>
                    <Icon name="folder" />
                    {entry.name}
                  </span>
                  <small>{formatCount(entry.total)}</small>
                </button>
              );
            })}
          </section>
        );
      })}
    </div>
  );
}
