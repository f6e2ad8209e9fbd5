import * as Dialog from "@radix-ui/react-dialog";
import { useState, type ReactNode } from "react";
import { consoleTable } from "../src/client/consoles";
import { formatBytes, formatCount, formatQuantity, formatRelativeTime, formatRemaining } from "../src/format/format";
import { downloadStatusLabels } from "../src/format/labels";
import { GameArt } from "../src/widgets/GameArt";
import { Icon, iconNames } from "../src/widgets/Icon";
import { Segmented } from "../src/widgets/Segmented";
import { Select } from "../src/widgets/Select";
import { DownloadSkeleton, EmulatorSkeleton, GridSkeleton, ListSkeleton, StatusText } from "../src/widgets/Skeletons";
import { TabBar } from "../src/widgets/TabBar";

export const coverAddress = "https://capas.launcher.test/capa-1.svg";
export const brokenCoverAddress = "https://capas.launcher.test/ausente.png";

const sortOptions = [
  { value: "name-asc", label: "Nome (A–Z)" },
  { value: "name-desc", label: "Nome (Z–A)" },
  { value: "size-desc", label: "Maior tamanho" },
  { value: "size-asc", label: "Menor tamanho" },
  { value: "console", label: "Console" },
  { value: "recently-played", label: "Jogados recentemente" },
];

const themeOptions = [
  { value: "system", label: "Sistema", icon: "monitor" as const },
  { value: "light", label: "Claro", icon: "sun" as const },
  { value: "dark", label: "Escuro", icon: "moon" as const },
];

const tabs = [
  { id: "general", label: "Geral", icon: "settings" as const },
  { id: "access", label: "Acesso", icon: "key" as const },
  { id: "updates", label: "Atualizações", icon: "refresh" as const, count: 1 },
  { id: "emulators", label: "Emuladores", icon: "controller" as const, count: 20 },
];

const games = [
  { name: "Super Mario World (USA)", consoleSlug: "snes", coverUrl: null },
  { name: "The Legend of Zelda - Ocarina of Time (Europe) (En,Fr,De) [!]", consoleSlug: "n64", coverUrl: null },
  { name: "Pokémon Edição Cristal (Brasil) [T+Por]", consoleSlug: "gbc", coverUrl: null },
  { name: "Gran Turismo 2", consoleSlug: "psx", coverUrl: null },
  { name: "(Beta)", consoleSlug: "gameandwatch", coverUrl: null },
  { name: "Jogo de console desconhecido", consoleSlug: "dreamcast", coverUrl: null },
  { name: "Capa carregada", consoleSlug: "wii", coverUrl: coverAddress },
  { name: "Capa que falha (USA)", consoleSlug: "3ds", coverUrl: brokenCoverAddress },
];

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="gallery-section" data-testid={`gallery-${id}`}>
      <h2 className="settings-section-heading">{title}</h2>
      {children}
    </section>
  );
}

export function Gallery() {
  const [sort, setSort] = useState("name-asc");
  const [theme, setTheme] = useState("system");
  const [concurrency, setConcurrency] = useState(2);
  const [tab, setTab] = useState("general");
  const [spinning, setSpinning] = useState(true);
  const now = new Date("2026-10-06T11:00:00Z");

  return (
    <div className="launcher-window">
      <div className="launcher-shell without-sidebar">
        <nav className="app-rail" aria-label="Navegação principal">
          {(
            [
              ["home", "Início"],
              ["star", "Favoritos"],
              ["installed", "Instalados"],
              ["download", "Downloads"],
              ["settings", "Configurações"],
            ] as const
          ).map(([name, label]) => (
            <button key={name} type="button" className="icon-button" aria-label={label}>
              <Icon name={name} />
            </button>
          ))}
        </nav>
        <main className="main-library">
          <div className="topbar">
            <span className="gallery-crumb">Componentes</span>
            <button
              type="button"
              className="icon-button sync-button"
              aria-label="Atualizar catálogo"
              aria-disabled={spinning ? "true" : undefined}
              onClick={() => setSpinning((value) => !value)}
            >
              <span className={spinning ? "spinning" : undefined} data-testid="sync-icon">
                <Icon name="refresh" />
              </span>
            </button>
          </div>
          <div className="utility-content gallery-content view-stage">
            <Section id="icons" title="Ícones">
              <div className="gallery-icons">
                {iconNames.map((name) => (
                  <figure key={name}>
                    <Icon name={name} filled={name === "star"} />
                    <figcaption>{name}</figcaption>
                  </figure>
                ))}
              </div>
            </Section>

            <Section id="art" title="Capas">
              <div className="game-grid gallery-art">
                {games.map((game) => (
                  <div key={game.name} className="gallery-card">
                    <GameArt game={game} />
                    <span>{game.name}</span>
                  </div>
                ))}
              </div>
              <div className="game-grid compact gallery-art">
                {consoleTable.slice(0, 10).map((entry) => (
                  <GameArt key={entry.slug} game={{ name: entry.name, consoleSlug: entry.slug, coverUrl: null }} />
                ))}
              </div>
            </Section>

            <Section id="controls" title="Controles">
              <div className="gallery-row">
                <Select label="Ordenar por" value={sort} options={sortOptions} onChange={setSort} className="sort-field" />
                <Select label="Desativado" value="size-desc" options={sortOptions} onChange={() => undefined} disabled />
              </div>
              <div className="gallery-row">
                <Segmented label="Tema" value={theme} options={themeOptions} onChange={setTheme} />
                <Segmented
                  label="Downloads simultâneos"
                  value={concurrency}
                  options={[1, 2, 3, 4].map((n) => ({ value: n, label: String(n) }))}
                  onChange={setConcurrency}
                  className="numeric"
                />
                <Segmented label="Indisponível" value="a" options={[{ value: "a", label: "Lista" }, { value: "b", label: "Cartões" }]} onChange={() => undefined} disabled />
              </div>
              <TabBar
                label="Seções das configurações"
                items={tabs}
                selected={tab}
                onChange={setTab}
                idPrefix="gallery-tab-"
                testIdPrefix="gallery-tab-"
                panelId="gallery-tab-panel"
              />
              <div id="gallery-tab-panel" role="tabpanel" aria-labelledby={`gallery-tab-${tab}`} className="gallery-note">
                Seção selecionada: {tabs.find((item) => item.id === tab)?.label}
              </div>
            </Section>

            <Section id="buttons" title="Botões e avisos">
              <div className="gallery-row">
                <button type="button" className="primary-button">
                  <Icon name="play" /> Jogar
                </button>
                <button type="button" className="secondary-button">
                  <Icon name="download" /> Baixar
                </button>
                <button type="button" className="secondary-button compact">
                  Compacto
                </button>
                <button type="button" className="primary-button" disabled>
                  Desativado
                </button>
                <button type="button" className="text-button">
                  Botão de texto
                </button>
                <span className="status-dot" />
                <span className="status-dot ready" />
                <span className="status-dot missing" />
                <span className="status-dot working" data-testid="working-dot" />
              </div>
              <div className="error-notice" role="alert">
                <span>Não foi possível sincronizar o catálogo. Verifique a conexão.</span>
                <button type="button">Tentar novamente</button>
              </div>
              <div className="settings-result" role="status">
                <span>Acesso conectado.</span>
              </div>
              <div className="preparation-callout">
                <Icon name="alert" />
                <div>
                  <strong>Preparação necessária</strong>
                  <div className="preparation-issues">Falta o arquivo de sistema do PlayStation.</div>
                </div>
              </div>
              <ConfirmDialog />
            </Section>

            <Section id="loading" title="Carregando">
              <StatusText text="Carregando jogos" />
              <GridSkeleton count={4} />
              <ListSkeleton count={2} />
              <DownloadSkeleton count={1} />
              <EmulatorSkeleton />
            </Section>

            <Section id="formats" title="Formatos">
              <dl className="gallery-formats">
                <dt>Contagem</dt>
                <dd>{formatCount(8164)}</dd>
                <dt>Quantidade</dt>
                <dd>{formatQuantity(1204, "jogo", "jogos")}</dd>
                <dt>Tamanhos</dt>
                <dd>{[null, 1536, 100 * 1024 ** 2, 5 * 1024 ** 5].map((bytes) => formatBytes(bytes)).join(" · ")}</dd>
                <dt>Tempo restante</dt>
                <dd>{formatRemaining(125 * 60 * 1024 ** 2, 1024 ** 2)}</dd>
                <dt>Quando</dt>
                <dd>
                  {["2026-10-06T10:58:00Z", "2026-10-06T09:00:00Z", "2026-10-06T02:59:00Z", "2026-10-01T15:00:00Z"]
                    .map((time) => formatRelativeTime(time, now))
                    .join(" · ")}
                </dd>
                <dt>Estados</dt>
                <dd>{Object.values(downloadStatusLabels).join(" · ")}</dd>
              </dl>
            </Section>
          </div>
        </main>
      </div>
    </div>
  );
}

function ConfirmDialog() {
  return (
    <Dialog.Root>
      <Dialog.Trigger asChild>
        <button type="button" className="secondary-button" data-testid="open-dialog">
          <Icon name="trash" /> Desinstalar…
        </button>
      </Dialog.Trigger>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="confirm-dialog" data-testid="confirm-dialog">
          <Dialog.Title>Desinstalar Gran Turismo 2?</Dialog.Title>
          <Dialog.Description>Os arquivos do jogo serão apagados. Seus saves continuam guardados.</Dialog.Description>
          <div className="action-row">
            <Dialog.Close asChild>
              <button type="button" className="secondary-button">
                Cancelar
              </button>
            </Dialog.Close>
            <Dialog.Close asChild>
              <button type="button" className="primary-button">
                Desinstalar
              </button>
            </Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
