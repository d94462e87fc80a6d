import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { CopyIcon, FileTypeIcon } from "./icons";

function tile(filename: string): Element {
  const host = document.createElement("div");
  host.innerHTML = renderToStaticMarkup(<FileTypeIcon filename={filename} />);
  return host.firstElementChild as Element;
}

describe("FileTypeIcon", () => {
  it.each([
    ["holiday.JPG", "file-icon file-icon-image"],
    ["scan.tiff", "file-icon file-icon-image"],
    ["paper.pdf", "file-icon file-icon-pdf"],
    ["pdf", "file-icon file-icon-pdf"],
    ["notes.MD", "file-icon file-icon-doc"],
    ["table.csv", "file-icon file-icon-sheet"],
    ["film.mkv", "file-icon file-icon-video"],
    ["song.flac", "file-icon file-icon-audio"],
    ["backup.tar.gz", "file-icon file-icon-archive"],
    ["main.tsx", "file-icon file-icon-code"],
    ["talk.key", "file-icon file-icon-ppt"],
    ["data.bin", "file-icon"],
    ["ends-with-dot.", "file-icon"],
    ["", "file-icon"],
    ["archive.gz.part", "file-icon"],
  ])("%j gets %j", (filename, className) => {
    const element = tile(filename);
    expect(element.tagName).toBe("SPAN");
    expect(element.getAttribute("class")).toBe(className);
  });

  it("draws 22 px line art in the current colour", () => {
    const svg = tile("a.png").querySelector("svg") as SVGElement;
    expect(svg.getAttribute("width")).toBe("22");
    expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
    expect(svg.getAttribute("fill")).toBe("none");
    expect(svg.getAttribute("stroke")).toBe("currentColor");
    expect(svg.getAttribute("stroke-width")).toBe("1.6");
  });

  it("draws the copy glyph at 14 px without a wrapper", () => {
    const host = document.createElement("div");
    host.innerHTML = renderToStaticMarkup(<CopyIcon />);
    const svg = host.firstElementChild as Element;
    expect(svg.tagName.toLowerCase()).toBe("svg");
    expect(svg.getAttribute("width")).toBe("14");
    expect(svg.getAttribute("stroke-width")).toBe("2");
  });
});
