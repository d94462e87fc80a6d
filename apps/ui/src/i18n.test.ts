import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { languageOptions, textTable, translate } from "./i18n";

const srcDir = __dirname;

// The interface's own source files (tests left out), read as text.
function sources(dir = srcDir): Array<{ file: string; text: string }> {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    if (!/\.tsx?$/.test(entry.name) || /\.test\.tsx?$/.test(entry.name)) return [];
    return [{ file: path, text: readFileSync(path, "utf8") }];
  });
}

// The text keys the interface asks for: t("key") calls and the `key: "…"`
// fields of the tables it translates through t(key).
function keysAskedFor(): Map<string, string> {
  const asked = new Map<string, string>();
  for (const { file, text } of sources()) {
    for (const pattern of [/\bt\(\s*"([^"]+)"/g, /\bkey:\s*"([^"]+)"/g]) {
      for (const match of text.matchAll(pattern)) asked.set(match[1], file);
    }
  }
  return asked;
}

describe("translate", () => {
  it.each([
    ["tab.share", "en", "Share"],
    ["tab.share", "zh", "分享"],
    ["share.empty", "en", 'No shares yet. Click "+" or drag a file here.'],
    ["download.detail.created", "en", "Started"],
    ["download.detail.updated", "en", "Update"],
    ["share.detail.created", "zh", "创建时间"],
    ["share.result.password_warning", "zh", "⚠ 口令仅显示一次，请立即复制保存。"],
    ["no.such.key", "en", "no.such.key"],
    ["no.such.key", "zh", "no.such.key"],
    ["tab.share", "fr", "tab.share"],
    ["tab.share", "", "tab.share"],
    ["constructor", "en", "constructor"],
    ["toString", "zh", "toString"],
  ])("%s in %j reads %j", (key, language, text) => {
    expect(translate(key, language)).toBe(text);
  });

  it("has a text in every offered language for every key the interface asks for", () => {
    const asked = keysAskedFor();
    expect(asked.size).toBeGreaterThan(0);
    const missing: string[] = [];
    for (const [key, file] of asked) {
      for (const { value } of languageOptions) {
        const text = translate(key, value);
        // The fallback to the key itself is what a missing text looks like on screen.
        if (text === key || text.trim() === "") missing.push(`${key} in ${value} (asked for in ${file})`);
      }
    }
    expect(missing).toEqual([]);
  });

  it("holds no key the interface never asks for, and defines each key once", () => {
    const asked = keysAskedFor();
    expect([...textTable.keys()].filter((key) => !asked.has(key))).toEqual([]);
    // A key written twice in the table would silently lose its first wording.
    const table = readFileSync(join(srcDir, "i18n.ts"), "utf8");
    const defined = [...table.matchAll(/^\s*\["([^"]+)",/gm)].map((match) => match[1]);
    expect(defined.length).toBe(textTable.size);
    for (const key of defined) expect(key).toMatch(/^[a-z_]+(\.[a-z_]+)+$/);
  });

  it.each(["en", "zh"])("gives the whole about text in %s: three paragraphs, no break at either end", (language) => {
    const about = translate("settings.about.desc", language);
    const paragraphs = about.split("\n\n");
    expect(paragraphs).toHaveLength(3);
    expect(paragraphs.every((p) => p.length > 0 && !p.includes("\n"))).toBe(true);
    expect(about.startsWith("Velquin")).toBe(true);
  });

  it("offers English then Chinese", () => {
    expect(languageOptions).toEqual([
      { value: "en", label: "English" },
      { value: "zh", label: "中文" },
    ]);
  });
});
