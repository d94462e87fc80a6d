// The built interface in Chromium against a scripted node: start-up, share
// creation, a download from start to completion, the dialogs, the language
// and theme switches, and screenshots of every tab in both themes and both
// languages (saved under the artifacts folder).
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { NodeDouble } from "./support/node-double";
import { launchBrowser, openApp } from "./support/page";
import type { AppPage } from "./support/page";

let browser: Browser;
let app: AppPage | null = null;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

afterEach(async () => {
  if (app) expect(app.outside).toEqual([]);
  await app?.close();
  app = null;
});

async function start(node: NodeDouble, options: { clock?: boolean } = {}): Promise<AppPage> {
  app = await openApp(browser, node, options);
  await app.page.locator(".app-shell").waitFor();
  return app;
}

// Moves the page's clock on by `ms`, firing its timers, and returns once the
// commands those timers sent have reached the node: the page's commands reach
// it in the order they were sent, so a marker sent afterwards comes after them.
async function runClock(page: AppPage["page"], node: NodeDouble, ms: number): Promise<void> {
  await page.clock.runFor(ms);
  const marker = "test_marker";
  const before = node.count(marker);
  await page.evaluate(
    (cmd) =>
      (window as unknown as { velquin: { invoke(cmd: string): Promise<unknown> } }).velquin.invoke(cmd).catch(() => null),
    marker,
  );
  expect(node.count(marker)).toBe(before + 1);
}

function populated(): NodeDouble {
  const node = new NodeDouble();
  const now = Math.floor(Date.now() / 1000);
  node.addShare({ source_path: "/home/ada/Music/field-recording.flac", status: "revoked", created_at_unix: now - 9 * 86400 });
  node.addShare({
    source_path: "/home/ada/Pictures/harbour-at-dusk.JPG",
    status: "error",
    last_error: "failed to read source file /home/ada/Pictures/harbour-at-dusk.JPG",
    created_at_unix: now - 2 * 86400,
  });
  const active = node.addShare({ source_path: "/home/ada/Documents/quarterly-report.pdf", download_count: 3 });
  node.downloaders.set(active.share_id, [
    { peer_id: "12D3KooWLx7e3VHt5a2xw7wQWcXoHJ3Fq1XrbQk9ZkZ6b5Q3Jm1a", download_count: 2, first_seen_unix: now - 7200, last_seen_unix: now - 60 },
    { peer_id: "12D3KooWPz1n5JbA9sDq2hYwC4tVxE6mRk8uGf3LoNi7Ce2Wd0Xb", download_count: 1, first_seen_unix: now - 3600, last_seen_unix: now - 3600 },
  ]);
  node.addShare({ source_path: "/home/ada/Videos/launch-keynote.mov", status: "preparing", processed_chunks: 1, chunk_count: 8, created_at_unix: now - 5 });
  node.addTask({ status: "paused", progress_percent: 37.5, last_error: "download failed: no providers found", final_file_path: "/home/ada/Downloads/velquin/1f2e3d4c-dataset.csv" });
  node.addTask({ status: "waiting_password", progress_percent: 0, file_size: 0, final_file_path: "/home/ada/Downloads/velquin/9a8b7c6d-0123456789abcdef0123456789abcdef.bin", source_peer_id: "" });
  node.addTask({ status: "completed" });
  node.addTask({ status: "downloading", progress_percent: 62.25, final_file_path: "/home/ada/Downloads/velquin/5e6f7a8b-slides.pptx" });
  return node;
}

describe("start-up", () => {
  it("refreshes once with the four commands at once and shows what the node holds", async () => {
    const node = populated();
    // Stop the polling that the preparing share and the running download start.
    node.shares = node.shares.filter((s) => s.status !== "preparing");
    node.downloads = node.downloads.filter((t) => t.status !== "downloading");
    // Every answer is held until all four commands have been asked: a page
    // that waited for one answer before asking the next would never ask them all.
    const startup = ["daemon_status", "get_settings", "list_downloads", "list_shares"];
    const releases = startup.map((cmd) => node.hold(cmd));
    const { page } = await start(node, { clock: true });
    await expect.poll(() => node.calls.slice(0, 4).map((c) => c.cmd).sort()).toEqual(startup);
    for (const release of releases) release();
    await page.locator(".table-row").first().waitFor();
    expect(await page.locator(".panel-header .badge").textContent()).toBe("3");
    expect(await page.locator(".table-row .row-title").allTextContents()).toEqual([
      "quarterly-report.pdf",
      "harbour-at-dusk.JPG",
      "field-recording.flac",
    ]);
    // Nothing is being prepared or downloaded: no poll follows.
    await page.clock.pauseAt(Date.now() + 1000);
    await runClock(page, node, 2500);
    expect(node.count("list_shares")).toBe(1);
    expect(node.calls.filter((c) => startup.includes(c.cmd))).toHaveLength(4);
  });

  it("polls every two seconds while a share is being prepared", async () => {
    const node = new NodeDouble();
    const share = node.addShare({ status: "preparing", processed_chunks: 1, chunk_count: 8 });
    const { page } = await start(node, { clock: true });
    await expect.poll(() => page.locator(".status-pill").textContent()).toBe("13%");
    expect(await page.locator(".row-meta").first().textContent()).toContain("Processing chunks 1/8");
    await page.clock.pauseAt(Date.now() + 1000);
    await runClock(page, node, 0);
    const asked = node.count("list_shares");
    share.processed_chunks = 8;
    share.status = "active";
    await runClock(page, node, 2000);
    expect(node.count("list_shares")).toBe(asked + 1);
    await expect.poll(() => page.locator(".status-pill").textContent()).toBe("active");
    // Once nothing is being prepared, the polling stops.
    await runClock(page, node, 2500);
    expect(node.count("list_shares")).toBe(asked + 1);
  });
});

describe("sharing", () => {
  it("creates a share and shows its CID and password once, with Copy All", async () => {
    const node = new NodeDouble();
    node.openDialogAnswer = "/home/ada/Documents/plans.odt";
    const { page, screenshot } = await start(node);
    await page.locator(".empty-state").waitFor();
    await page.locator(".fab-button").click();
    await page.locator(".modal-header h2", { hasText: "Create Share" }).waitFor();
    expect(await page.locator(".stack-form .primary-button").isDisabled()).toBe(true);
    await page.locator(".ghost-button").click();
    await expect.poll(() => page.locator(".field-row input").inputValue()).toBe("/home/ada/Documents/plans.odt");
    expect(node.argsOf("dialog_open")).toEqual([{ multiple: false, directory: false }]);
    await screenshot("dialog-create-share");
    await page.locator(".stack-form .primary-button").click();

    await page.locator(".result-card").waitFor();
    const created = node.shares[0];
    expect(node.argsOf("create_share")).toEqual([{ path: "/home/ada/Documents/plans.odt" }]);
    const values = await page.locator(".result-value").allTextContents();
    expect(values[0]).toBe("plans.odt");
    expect(values[1]).toBe(`${created.cid.slice(0, 10)}...${created.cid.slice(-10)}`);
    const password = values[2];
    expect(password).toHaveLength(22);
    await expect.poll(() => page.locator(".success-toast").textContent()).toBe("Share created successfully.");
    await screenshot("dialog-share-created");

    await page.locator(".result-actions .primary-button").click();
    await expect.poll(() => page.locator(".info-toast").textContent()).toBe("Share info copied.");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(`CID: ${created.cid}\nPassword: ${password}`);
    await page.locator(".result-row .copy-icon").first().click();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(created.cid);

    await page.locator(".modal-close").click();
    expect(await page.locator(".modal-backdrop").count()).toBe(0);
    expect(await page.locator(".table-row .row-title").allTextContents()).toEqual(["plans.odt"]);
  });

  it("shows a failed creation as the command's text, with no dialog", async () => {
    const node = new NodeDouble();
    node.fail("create_share", "Request failed: failed to canonicalize source path /nowhere");
    const { page } = await start(node);
    await page.locator(".fab-button").click();
    await page.locator(".field-row input").fill("/nowhere");
    await page.locator(".field-row input").press("Enter");
    await expect.poll(() => page.locator(".error-toast").textContent()).toBe(
      "Request failed: failed to canonicalize source path /nowhere",
    );
    expect(await page.locator(".modal-backdrop").count()).toBe(0);
  });

  it("shares a dropped file at once", async () => {
    const node = new NodeDouble();
    const { page, drag, screenshot } = await start(node);
    await page.locator(".empty-state").waitFor();
    await page.locator(".nav-item", { hasText: "Settings" }).click();
    await drag({ type: "enter", paths: ["/home/ada/Desktop/notes.txt"] });
    await page.locator(".drop-overlay").waitFor();
    await screenshot("drop-overlay");
    await drag({ type: "drop", paths: ["/home/ada/Desktop/notes.txt", "/home/ada/Desktop/other.txt"] });
    await page.locator(".result-card").waitFor();
    expect(await page.locator(".drop-overlay").count()).toBe(0);
    expect(await page.locator(".nav-item.active").textContent()).toBe("Share");
    expect(node.argsOf("create_share")).toEqual([{ path: "/home/ada/Desktop/notes.txt" }]);
  });

  it("revokes, reactivates and deletes through the row menu, and shows details with downloaders", async () => {
    const node = populated();
    const { page, screenshot } = await start(node);
    const row = page.locator(".table-row", { hasText: "quarterly-report.pdf" });
    await row.waitFor();
    expect(await row.locator(".download-count").textContent()).toBe("↓3");
    expect(await row.locator(".download-count").getAttribute("title")).toBe("3 peer(s) downloaded");
    await row.locator(".dots-button").click();
    expect(await row.locator(".dropdown-item").allTextContents()).toEqual(["Revoke", "Delete"]);
    await screenshot("share-row-menu");
    await row.locator(".dropdown-item", { hasText: "Revoke" }).click();
    await expect.poll(() => page.locator(".success-toast").textContent()).toBe("Share revoked.");
    expect(await row.locator(".status-pill").textContent()).toBe("revoked");
    await row.locator(".dots-button").click();
    await row.locator(".dropdown-item", { hasText: "Reactivate" }).click();
    await expect.poll(() => page.locator(".success-toast").textContent()).toBe("Share reactivated.");

    await row.click();
    await page.locator(".share-detail").waitFor();
    await expect.poll(() => page.locator(".detail-section-title").textContent()).toBe("Downloads (2)");
    expect(await page.locator(".share-detail .row-title").allTextContents()).toEqual([
      "12D3KooWLx7e3VHt...b5Q3Jm1a",
      "12D3KooWPz1n5JbA...Ce2Wd0Xb",
    ]);
    expect(await page.locator(".share-detail .download-count").allTextContents()).toEqual(["×2", "×1"]);
    await screenshot("dialog-share-details");
    await page.locator(".modal-close").click();

    const broken = page.locator(".table-row", { hasText: "harbour-at-dusk.JPG" });
    expect(await broken.locator(".row-meta").textContent()).toContain("failed to read source file");
    await broken.locator(".dots-button").click();
    expect(await broken.locator(".dropdown-item").allTextContents()).toEqual(["Delete"]);
    // A mouse-down elsewhere closes the menu; the row's details stay closed.
    await page.locator(".panel-header h2").click();
    expect(await page.locator(".dropdown-popover").count()).toBe(0);
    await broken.locator(".dots-button").click();
    await broken.locator(".dropdown-item", { hasText: "Delete" }).click();
    await expect.poll(() => page.locator(".success-toast").textContent()).toBe("Share deleted.");
    expect(await page.locator(".table-row", { hasText: "harbour-at-dusk.JPG" }).count()).toBe(0);
    expect(await page.locator(".modal-backdrop").count()).toBe(0);
  });
});

describe("downloading", () => {
  it("starts a download from pasted share info, follows its progress to completion, and saves it", async () => {
    const node = new NodeDouble();
    const cid = "c0ffee".repeat(10) + "beef";
    node.remote.set(cid, { password: "Tq3xLm9PzR2vKw8NsY4bHc", name: "film.mkv", size: 48 * 1024 * 1024 });
    node.clipboard = `CID: ${cid}\nPassword: Tq3xLm9PzR2vKw8NsY4bHc`;
    node.saveDialogAnswer = "/home/ada/Videos/film-copy.mkv";
    const { page, screenshot } = await start(node);
    await page.locator(".nav-item", { hasText: "Download" }).click();
    await page.locator(".fab-button").click();
    await page.locator(".modal-header h2", { hasText: "New Download" }).waitFor();
    await page.locator(".secondary-button").click();
    const [cidField, passwordField] = [page.locator(".stack-form input").nth(0), page.locator(".stack-form input").nth(1)];
    await expect.poll(() => cidField.inputValue()).toBe(cid);
    expect(await passwordField.inputValue()).toBe("Tq3xLm9PzR2vKw8NsY4bHc");
    expect(await passwordField.getAttribute("type")).toBe("password");
    await page.locator(".password-toggle").click();
    expect(await passwordField.getAttribute("type")).toBe("text");
    await screenshot("dialog-new-download");
    await page.locator(".stack-form .primary-button").click();

    await expect.poll(() => page.locator(".success-toast").textContent()).toBe("Download started — task #1");
    expect(node.argsOf("start_download")).toEqual([{ cid, password: "Tq3xLm9PzR2vKw8NsY4bHc" }]);
    expect(await page.locator(".modal-backdrop").count()).toBe(0);
    const row = page.locator(".download-row");
    expect(await row.locator(".row-title").textContent()).toBe("film.mkv");
    expect(await row.locator(".status-pill").textContent()).toBe("downloading");
    expect(await row.locator(".download-stats").textContent()).toBe("0.0%0 B / 48.0 MB");

    node.progress(1, 50);
    await expect.poll(() => row.locator(".download-stats span").first().textContent(), { timeout: 5000 }).toBe("50.0%");
    expect(await row.locator(".download-stats span").nth(1).textContent()).toBe("24.0 MB / 48.0 MB");
    expect(await row.locator(".progress-fill").getAttribute("style")).toBe("width: 50%;");
    await row.click();
    await expect.poll(() => page.locator(".share-detail .detail-value").nth(4).textContent()).toBe("50.0%");
    await screenshot("dialog-download-details-running");
    node.progress(1, 100);
    await expect.poll(() => page.locator(".share-detail .status-pill").textContent(), { timeout: 5000 }).toBe("completed");
    await page.locator(".modal-close").click();
    expect(await row.locator(".download-stats span").nth(1).textContent()).toBe("48.0 MB");

    await row.locator(".dots-button").click();
    expect(await row.locator(".dropdown-item").allTextContents()).toEqual(["Open", "Save As", "Show in Folder", "Delete"]);
    await row.locator(".dropdown-item", { hasText: "Save As" }).click();
    await expect.poll(() => page.locator(".success-toast").textContent()).toBe("File saved to film-copy.mkv.");
    expect(node.argsOf("dialog_save")).toEqual([{ defaultPath: `${cid.slice(0, 8)}-film.mkv` }]);
    expect(node.argsOf("save_download_as")).toEqual([{ taskId: 1, destination: "/home/ada/Videos/film-copy.mkv" }]);

    await row.locator(".dots-button").click();
    await row.locator(".dropdown-item", { hasText: "Open" }).click();
    await row.locator(".dots-button").click();
    await row.locator(".dropdown-item", { hasText: "Show in Folder" }).click();
    await expect.poll(() => node.count("show_in_folder")).toBe(1);
    expect(node.argsOf("open_file")).toEqual([{ path: `/home/ada/Downloads/velquin/${cid.slice(0, 8)}-film.mkv` }]);

    await row.locator(".dots-button").click();
    await row.locator(".dropdown-item", { hasText: "Delete" }).click();
    await expect.poll(() => page.locator(".success-toast").textContent()).toBe("Download deleted.");
    expect(await page.locator(".download-row").count()).toBe(0);
  });

  it("reports a refused start and an Open of a missing file with the host's text", async () => {
    const node = new NodeDouble();
    const task = node.addTask({ status: "completed" });
    const { page } = await start(node);
    await page.locator(".nav-item", { hasText: "Download" }).click();
    await page.locator(".fab-button").click();
    await page.locator(".stack-form input").nth(0).fill("deadbeef");
    await page.locator(".stack-form input").nth(1).fill("wrong");
    await page.locator(".stack-form input").nth(1).press("Enter");
    await expect.poll(() => page.locator(".error-toast").textContent()).toBe("Invalid CID or password.");
    expect(await page.locator(".modal-backdrop").count()).toBe(0);
    node.downloads = [];
    await page.locator(".download-row .dots-button").click();
    await page.locator(".dropdown-item", { hasText: "Open" }).click();
    await expect.poll(() => page.locator(".error-toast").textContent()).toBe("File does not exist.");
    expect(node.argsOf("open_file")).toEqual([{ path: task.final_file_path }]);
  });
});

describe("settings", () => {
  it("switches language and theme at once and stores each choice", async () => {
    const node = new NodeDouble();
    const { page } = await start(node);
    await page.locator(".nav-item", { hasText: "Settings" }).click();
    await expect.poll(() => page.locator(".settings-item-right").textContent()).toBe("Connected");
    expect(await page.locator(".settings-hint.mono").allTextContents()).toEqual([
      node.status.peer_id,
      "4311",
      "127.0.0.1:4370",
    ]);
    expect(await page.locator(".about-version").textContent()).toBe("v1.1.0");

    const [language, theme] = [page.locator(".custom-select-trigger").nth(0), page.locator(".custom-select-trigger").nth(1)];
    await language.click();
    // The open language list lies over the theme trigger; reach it directly.
    await theme.dispatchEvent("click");
    expect(await page.locator(".custom-select-dropdown .custom-select-option").allTextContents()).toEqual(["Light", "Dark✓"]);
    // A mouse-down elsewhere leaves a picker open.
    await page.locator(".about-desc").click();
    expect(await page.locator(".custom-select-dropdown").count()).toBe(1);
    await page.locator(".custom-select-option", { hasText: "Light" }).click();
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("light");
    expect(await page.locator(".brand-icon").getAttribute("src")).toMatch(/\/assets\/logo-light-[\w-]+\.svg$/);
    expect(await page.locator(".about-logo").getAttribute("src")).toMatch(/\/assets\/logo-light-[\w-]+\.svg$/);
    // Both logos load and draw at a size of their own (a broken picture has none).
    for (const logo of [".brand-icon", ".about-logo"]) {
      await expect
        .poll(() => page.locator(logo).evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0))
        .toBe(true);
    }
    expect(await page.locator(".settings-hint").nth(1).textContent()).toBe("Light mode");

    await language.click();
    await page.locator(".custom-select-option", { hasText: "中文" }).click();
    expect(await page.locator(".nav-item").allTextContents()).toEqual(["分享", "下载", "设置"]);
    expect(await page.locator(".settings-hint").first().textContent()).toBe("界面显示语言");
    expect(await page.locator(".settings-item-right").textContent()).toBe("Connected");
    await expect.poll(() => node.argsOf("update_settings")).toEqual([{ theme: "light" }, { language: "zh" }]);
    expect(node.settings).toMatchObject({ language: "zh", theme: "light" });
  });

  it("shows the node as disconnected before any refresh succeeds", async () => {
    const node = new NodeDouble();
    node.fail("daemon_status", "Velquin daemon is not running or not ready yet.");
    const { page } = await start(node);
    await page.locator(".nav-item", { hasText: "Settings" }).click();
    expect(await page.locator(".settings-item-right").textContent()).toBe("Disconnected");
    expect(await page.locator(".status-dot.disconnected").count()).toBe(1);
    expect(await page.locator(".settings-hint.mono").allTextContents()).toEqual(["—", "—", "—"]);
    expect(await page.locator(".about-version").textContent()).toBe("v0.1.0");
    expect(await page.locator(".custom-select-trigger").nth(1).textContent()).toBe("Dark▾");
  });
});

describe("texts from peers", () => {
  it("are never turned into markup", async () => {
    const node = new NodeDouble();
    const hostile = `<img src=x onerror="document.title='pwned'"><b>bold`;
    node.addShare({ source_path: `/tmp/${hostile}`, status: "error", last_error: hostile });
    node.addTask({ status: "paused", last_error: hostile, final_file_path: `/d/12345678-${hostile}`, source_peer_id: hostile });
    const { page } = await start(node);
    await page.locator(".table-row").waitFor();
    expect(await page.locator(".table-row .row-title").textContent()).toBe(hostile);
    await page.locator(".nav-item", { hasText: "Download" }).click();
    await page.locator(".download-row").click();
    await page.locator(".share-detail").waitFor();
    expect(await page.locator("img[src='x'], b").count()).toBe(0);
    expect(await page.title()).toBe("Velquin");
  });
});

describe("screenshots", () => {
  it("of each tab in both themes and both languages", async () => {
    const node = populated();
    // Keep the screens still: no preparing share, no running download.
    node.shares = node.shares.filter((s) => s.status !== "preparing");
    node.addShare({ source_path: "/home/ada/Videos/launch-keynote.mov", status: "active", download_count: 1 });
    for (const theme of ["dark", "light"]) {
      for (const language of ["en", "zh"]) {
        node.settings = { ...node.settings, theme, language };
        const opened = await start(node);
        await opened.page.locator(".table-row").first().waitFor();
        await expect.poll(() => opened.page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe(theme);
        for (const [tab, index] of [["share", 0], ["download", 1], ["settings", 2]] as const) {
          await opened.page.locator(".nav-item").nth(index).click();
          await opened.page.locator(".panel").first().waitFor();
          await opened.screenshot(`tab-${tab}-${theme}-${language}`);
        }
        // The about block lies below the fold of the Settings tab.
        await opened.page.locator(".tab-content").evaluate((element) => element.scrollTo(0, element.scrollHeight));
        await opened.screenshot(`tab-settings-about-${theme}-${language}`);
        expect(opened.outside).toEqual([]);
        await opened.close();
        app = null;
      }
    }
  });
});
