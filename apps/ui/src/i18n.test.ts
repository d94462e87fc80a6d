import { describe, expect, it } from "vitest";
import { languageOptions, textTable, translate } from "./i18n";

describe("translate", () => {
  it.each([
    ["tab.share", "en", "Share"],
    ["tab.share", "zh", "分享"],
    ["share.empty", "en", 'No shares yet. Click "+" or drag a file here.'],
    ["download.detail.created", "en", "Starte"],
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

  it("holds 64 keys, each with an English and a Chinese text", () => {
    expect(textTable.size).toBe(64);
    for (const [key, texts] of textTable) {
      expect(key).toMatch(/^[a-z_]+(\.[a-z_]+)+$/);
      expect(texts.en.length).toBeGreaterThan(0);
      expect(texts.zh.length).toBeGreaterThan(0);
    }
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
