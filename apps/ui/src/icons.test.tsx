import type { ReactElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import * as icons from "./icons";
import { FileTypeIcon } from "./icons";

function rendered(element: ReactElement): Element {
  const host = document.createElement("div");
  host.innerHTML = renderToStaticMarkup(element);
  return host.firstElementChild as Element;
}

function tile(filename: string): Element {
  return rendered(<FileTypeIcon filename={filename} />);
}

type Point = [number, number];

// The points a path's `d` passes through (its end points; an arc's and a
// curve's bulge is not followed), or an error for text that is not a path:
// a browser draws nothing of a path from its first error on.
function pathPoints(d: string): Point[] | string {
  const tokens = d.match(/[MmZzLlHhVvCcSsQqTtAa]|[-+]?(?:\d*\.\d+|\d+\.?)(?:[eE][-+]?\d+)?/g) ?? [];
  if (d.replace(/[MmZzLlHhVvCcSsQqTtAa]|[-+]?(?:\d*\.\d+|\d+\.?)(?:[eE][-+]?\d+)?|[\s,]/g, "") !== "") {
    return `stray characters in "${d}"`;
  }
  const arity: Record<string, number> = { m: 2, l: 2, h: 1, v: 1, c: 6, s: 4, q: 4, t: 2, a: 7, z: 0 };
  const points: Point[] = [];
  let [x, y] = [0, 0];
  let start: Point = [0, 0];
  let i = 0;
  if (!/^[Mm]$/.test(tokens[0] ?? "")) return `"${d}" does not begin with a move`;
  while (i < tokens.length) {
    const command = tokens[i++];
    const lower = command.toLowerCase();
    if (!(lower in arity)) return `"${command}" is no command in "${d}"`;
    const relative = command === lower;
    if (lower === "z") {
      [x, y] = start;
      continue;
    }
    let first = true;
    do {
      const args = tokens.slice(i, i + arity[lower]).map(Number);
      if (args.length < arity[lower] || args.some(Number.isNaN)) return `"${command}" lacks numbers in "${d}"`;
      i += arity[lower];
      if (lower === "a" && (![0, 1].includes(args[3]) || ![0, 1].includes(args[4]))) return `bad arc flags in "${d}"`;
      if (lower === "h") x = relative ? x + args[0] : args[0];
      else if (lower === "v") y = relative ? y + args[0] : args[0];
      else {
        const [ex, ey] = args.slice(-2);
        [x, y] = relative ? [x + ex, y + ey] : [ex, ey];
      }
      if (lower === "m" && first) start = [x, y];
      points.push([x, y]);
      first = false;
    } while (i < tokens.length && !/[A-Za-z]/.test(tokens[i]));
  }
  return points;
}

// What keeps an icon from showing: no picture box, nothing drawn, marks
// without paint, geometry a browser rejects, or marks outside the picture box.
function renderFaults(icon: Element): string[] {
  const svg = icon.tagName.toLowerCase() === "svg" ? icon : icon.querySelector("svg");
  if (!svg) return ["no svg"];
  const faults: string[] = [];
  const size = ["width", "height"].map((name) => Number(svg.getAttribute(name)));
  if (!size.every((n) => n > 0)) faults.push(`size ${size.join("x")}`);
  const box = (svg.getAttribute("viewBox") ?? "").split(/[\s,]+/).map(Number);
  if (box.length !== 4 || box.some(Number.isNaN) || box[2] <= 0 || box[3] <= 0) {
    return [...faults, `viewBox "${svg.getAttribute("viewBox")}"`];
  }
  const [minX, minY, width, height] = box;
  const inside = ([px, py]: Point) => px >= minX && px <= minX + width && py >= minY && py <= minY + height;
  const marks = [...svg.querySelectorAll("path, rect, circle, ellipse, line, polyline, polygon")];
  if (marks.length === 0) faults.push("nothing drawn");
  for (const mark of marks) {
    const own = (name: string) => mark.getAttribute(name) ?? svg.getAttribute(name);
    const number = (name: string) => Number(mark.getAttribute(name));
    const stroked = (own("stroke") ?? "none") !== "none" && Number(own("stroke-width") ?? 1) > 0;
    const filled = (own("fill") ?? "black") !== "none";
    if (!stroked && !filled) faults.push(`${mark.outerHTML} has neither stroke nor fill`);
    let points: Point[] | string = [];
    switch (mark.tagName.toLowerCase()) {
      case "path":
        points = pathPoints(mark.getAttribute("d") ?? "");
        break;
      case "rect": {
        const [rx, ry, rw, rh] = ["x", "y", "width", "height"].map(number);
        points = rw > 0 && rh > 0 ? [[rx, ry], [rx + rw, ry + rh]] : `${mark.outerHTML} is empty`;
        break;
      }
      case "circle": {
        const [cx, cy, r] = ["cx", "cy", "r"].map(number);
        points = r > 0 ? [[cx - r, cy - r], [cx + r, cy + r]] : `${mark.outerHTML} is empty`;
        break;
      }
      default:
        points = `${mark.tagName} is not checked here`;
    }
    if (typeof points === "string") faults.push(points);
    else if (!points.every(inside)) faults.push(`${mark.outerHTML} reaches outside the viewBox`);
  }
  return faults;
}

// One file of every kind, and one of none.
const kindFiles = ["a.png", "a.pdf", "a.md", "a.csv", "a.mkv", "a.flac", "a.zip", "a.ts", "a.key", "a.bin"];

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

  it("draws a picture of its own for every kind", () => {
    const kinds = new Set(kindFiles.map((file) => tile(file).getAttribute("class")));
    expect(kinds.size).toBe(kindFiles.length);
    const pictures = new Set(kindFiles.map((file) => tile(file).innerHTML));
    expect(pictures.size).toBe(kindFiles.length);
  });
});

describe("icons", () => {
  const drawn: Array<[string, ReactElement]> = [
    ...kindFiles.map((file): [string, ReactElement] => [`FileTypeIcon of ${file}`, <FileTypeIcon filename={file} />]),
    ...Object.entries(icons)
      .filter(([name, value]) => name.endsWith("Icon") && name !== "FileTypeIcon" && typeof value === "function")
      .map(([name, value]): [string, ReactElement] => {
        const Icon = value as () => ReactElement;
        return [name, <Icon />];
      }),
  ];

  it("covers every icon the module exports", () => {
    expect(drawn.length).toBeGreaterThan(kindFiles.length);
  });

  it.each(drawn)("%s shows: painted marks, valid geometry, inside its picture box", (_name, element) => {
    expect(renderFaults(rendered(element))).toEqual([]);
  });

  it.each([
    ["a path that breaks off", <svg width="20" height="20" viewBox="0 0 24 24" stroke="currentColor"><path d="M2 2L" /></svg>],
    ["a path without a move", <svg width="20" height="20" viewBox="0 0 24 24" stroke="currentColor"><path d="L2 2" /></svg>],
    ["marks without paint", <svg width="20" height="20" viewBox="0 0 24 24" fill="none"><path d="M2 2h4" /></svg>],
    ["marks outside the box", <svg width="20" height="20" viewBox="0 0 24 24" stroke="currentColor"><path d="M2 2l30 0" /></svg>],
    ["nothing drawn", <svg width="20" height="20" viewBox="0 0 24 24" stroke="currentColor" />],
    ["no picture box", <svg width="20" height="20" stroke="currentColor"><path d="M2 2h4" /></svg>],
    ["an empty circle", <svg width="20" height="20" viewBox="0 0 24 24" stroke="currentColor"><circle cx="4" cy="4" r="0" /></svg>],
  ])("the check finds %s", (_why, element) => {
    expect(renderFaults(rendered(element))).not.toEqual([]);
  });
});
