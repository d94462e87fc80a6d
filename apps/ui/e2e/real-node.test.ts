// The built interface against a real node service: the desktop's command
// harness (VELQUIN_DESKTOP_HARNESS) starts `velquin` from VELQUIN_NODE_DIR on
// a fresh home and answers the page's commands. Runs only when both are named.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { HarnessHost } from "./support/harness";
import { launchBrowser, openApp } from "./support/page";
import type { AppPage } from "./support/page";

const program = process.env.VELQUIN_DESKTOP_HARNESS;
const nodeDir = process.env.VELQUIN_NODE_DIR;

describe.skipIf(!program || !nodeDir)("against a real node service", () => {
  let home: string;
  let file: string;
  let harness: HarnessHost;
  let browser: Browser;
  let app: AppPage;

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), "velquin-ui-real-"));
    file = join(home, "field-notes.txt");
    writeFileSync(file, randomBytes(5 * 1024 * 1024 + 17));
    const clipboard = join(home, "clipboard.txt");
    writeFileSync(clipboard, "");
    harness = new HarnessHost({
      program: program!,
      args: ["--supervise", "--node-dir", nodeDir!, "--clipboard-file", clipboard],
      env: { ...process.env, HOME: home },
      hostCommands: { dialog_open: () => file, dialog_save: () => null },
    });
    const event = await harness.started();
    expect(event).toEqual({ event: "ready" });
    browser = await launchBrowser();
    app = await openApp(browser, harness);
  }, 120_000);

  afterAll(async () => {
    await app?.close();
    await browser?.close();
    if (harness) expect(await harness.close()).toBe(0);
    if (home) rmSync(home, { recursive: true, force: true });
  }, 60_000);

  it("shows the node's status and settings", async () => {
    const { page, screenshot } = app;
    await page.locator(".nav-item", { hasText: "Settings" }).click();
    await expect.poll(() => page.locator(".settings-item-right").textContent(), { timeout: 10_000 }).toBe("Connected");
    const hints = await page.locator(".settings-hint.mono").allTextContents();
    expect(hints[0]).toMatch(/^12D3KooW[1-9A-HJ-NP-Za-km-z]+$/);
    expect(hints[1]).toMatch(/^[0-9]+$/);
    expect(hints[2]).toMatch(/^127\.0\.0\.1:[0-9]+$/);
    await screenshot("real-node-settings");
  });

  it("creates a share, shows its CID and password, and lists it", async () => {
    const { page, screenshot } = app;
    await page.locator(".nav-item", { hasText: "Share" }).click();
    await page.locator(".fab-button").click();
    await page.locator(".ghost-button").click();
    await expect.poll(() => page.locator(".field-row input").inputValue()).toBe(file);
    await page.locator(".stack-form .primary-button").click();
    await page.locator(".result-card").waitFor({ timeout: 30_000 });
    await page.locator(".result-actions .primary-button").click();
    await expect.poll(() => page.locator(".info-toast").textContent()).toBe("Share info copied.");
    const info = await page.evaluate(() => navigator.clipboard.readText());
    const match = /^CID: ([0-9a-f]{64})\nPassword: (\S{22})$/.exec(info);
    expect(match).not.toBeNull();
    await screenshot("real-node-share-created");
    await page.locator(".modal-close").click();
    const row = page.locator(".table-row", { hasText: "field-notes.txt" });
    await expect.poll(() => row.locator(".status-pill").textContent(), { timeout: 20_000 }).toBe("active");
    expect(await row.locator(".row-meta").textContent()).toContain(`${match![1].slice(0, 10)}...`);
    expect(await row.locator(".row-meta").textContent()).toContain("5.0 MB");

    // The node refuses to download its own share; the page shows its words.
    await page.locator(".nav-item", { hasText: "Download" }).click();
    await page.locator(".fab-button").click();
    await page.locator(".stack-form input").nth(0).fill(match![1]);
    await page.locator(".stack-form input").nth(1).fill(match![2]);
    await page.locator(".stack-form .primary-button").click();
    await expect.poll(() => page.locator(".error-toast").textContent(), { timeout: 40_000 }).toContain(
      "cannot download your own share",
    );
  });

  it("revokes, reactivates and deletes the share", async () => {
    const { page } = app;
    await page.locator(".nav-item", { hasText: "Share" }).click();
    const row = page.locator(".table-row", { hasText: "field-notes.txt" });
    for (const [item, notice, pill] of [
      ["Revoke", "Share revoked.", "revoked"],
      ["Reactivate", "Share reactivated.", "active"],
    ]) {
      await row.locator(".dots-button").click();
      await row.locator(".dropdown-item", { hasText: item }).click();
      await expect.poll(() => page.locator(".success-toast").textContent(), { timeout: 20_000 }).toBe(notice);
      expect(await row.locator(".status-pill").textContent()).toBe(pill);
    }
    await row.locator(".dots-button").click();
    await row.locator(".dropdown-item", { hasText: "Delete" }).click();
    await expect.poll(() => page.locator(".success-toast").textContent(), { timeout: 20_000 }).toBe("Share deleted.");
    expect(await page.locator(".table-row").count()).toBe(0);
  });

  it("keeps the chosen language and theme in the node across a reload", async () => {
    const { page } = app;
    await page.locator(".nav-item", { hasText: "Settings" }).click();
    await page.locator(".custom-select-trigger").nth(0).click();
    await page.locator(".custom-select-option", { hasText: "中文" }).click();
    await page.locator(".custom-select-trigger").nth(1).click();
    await page.locator(".custom-select-option").nth(0).click();
    // Both changes are stored by the node before the page goes.
    await expect
      .poll(() => harness.answered.filter((a) => a.cmd === "update_settings" && "ok" in a.answer).length, {
        timeout: 20_000,
      })
      .toBe(2);
    await page.reload();
    await expect.poll(() => page.locator(".nav-item").first().textContent(), { timeout: 10_000 }).toBe("分享");
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("light");
  });
});
