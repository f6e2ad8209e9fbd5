import { fireEvent, render } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { GameArt, artTitle } from "./GameArt";

describe("artTitle", () => {
  test.each([
    ["Super Mario World (USA)", "Super Mario World"],
    ["Zelda (Europe) (En,Fr) [!] Edição", "Zelda Edição"],
    ["  Metroid [b1]  ", "Metroid"],
    ["(Beta)", ""],
    ["[T+Por]", ""],
    ["Pokémon - Edição Azul", "Pokémon - Edição Azul"],
  ])("%s → %s", (name, title) => expect(artTitle(name)).toBe(title));
});

describe("GameArt", () => {
  test("without a cover: generated art with the console's hue, the title and the console in capitals", () => {
    const { container } = render(<GameArt game={{ name: "Wario Land (Japan)", consoleSlug: "gbc", coverUrl: null }} />);
    const art = container.querySelector<HTMLElement>("[data-testid='generated-art']")!;
    expect(art.className).toBe("game-art generated-art");
    expect(art.style.getPropertyValue("--art-hue")).toBe("186");
    expect(art.querySelector("svg[data-icon='controller']")).not.toBeNull();
    expect(art.querySelector(".art-title")?.textContent).toBe("Wario Land");
    expect(art.querySelector(".art-system")?.textContent).toBe("GBC");
  });

  test("a console without a hue entry uses 220", () => {
    const { container } = render(<GameArt game={{ name: "X", consoleSlug: "dreamcast", coverUrl: null }} />);
    expect(container.querySelector<HTMLElement>(".generated-art")!.style.getPropertyValue("--art-hue")).toBe("220");
  });

  test("a cover loads lazily without alternative text and settles once loaded", () => {
    const { container } = render(
      <GameArt game={{ name: "A", consoleSlug: "snes", coverUrl: "https://capas.exemplo/a.png" }} />,
    );
    const art = container.querySelector(".game-art")!;
    const image = art.querySelector("img")!;
    expect(art.className).toBe("game-art has-cover");
    expect(image.getAttribute("alt")).toBe("");
    expect(image.getAttribute("loading")).toBe("lazy");
    fireEvent.load(image);
    expect(art.className).toBe("game-art has-cover settled");
  });

  test("a failed cover is remembered; another address is tried", () => {
    const first = { name: "A", consoleSlug: "snes", coverUrl: "https://capas.exemplo/a.png" };
    const { container, rerender } = render(<GameArt game={first} />);
    fireEvent.error(container.querySelector("img")!);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector(".generated-art")).not.toBeNull();

    rerender(<GameArt game={{ ...first, name: "A (USA)" }} />);
    expect(container.querySelector("img")).toBeNull();

    rerender(<GameArt game={{ ...first, coverUrl: "https://capas.exemplo/b.png" }} />);
    const image = container.querySelector("img");
    expect(image?.getAttribute("src")).toBe("https://capas.exemplo/b.png");
    expect(container.querySelector(".game-art")!.className).toBe("game-art has-cover");
  });
});
