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

  it("keeps the Create Share dialog open on a failure, with the typed path and the reason", async () => {
    const node = new NodeDouble();
    const reason = "Request failed: failed to canonicalize source path /nowhere";
    node.fail("create_share", reason);
    const { page, screenshot } = await start(node);
    await page.locator(".fab-button").click();
    await page.locator(".field-row input").fill("/nowhere");
    await page.locator(".field-row input").press("Enter");
    await expect.poll(() => page.locator(".error-toast").textContent()).toBe(reason);
    const dialog = page.getByRole("dialog", { name: "Create Share" });
    await expect.poll(() => dialog.getByRole("alert").textContent()).toBe(reason);
    expect(await dialog.getByRole("textbox").inputValue()).toBe("/nowhere");
    expect(await dialog.getByRole("textbox").getAttribute("aria-invalid")).toBe("true");
    await screenshot("dialog-create-share-failed");

    // Corrected, it goes through, and the old reason is gone.
    node.clearFailure("create_share");
    await dialog.getByRole("textbox").fill("/home/ada/fixed.txt");
    await dialog.getByRole("button", { name: "Create", exact: true }).click();
    await page.locator(".result-card").waitFor();
    expect(node.argsOf("create_share")).toEqual([{ path: "/nowhere" }, { path: "/home/ada/fixed.txt" }]);
    expect(await page.getByRole("dialog", { name: "Create Share" }).count()).toBe(0);
  });

  it("says why a dropped file whose name the host cannot pass on is not shared", async () => {
    const node = new NodeDouble();
    const { page, drag, screenshot } = await start(node);
    await page.locator(".empty-state").waitFor();
    const why = 'The file name "caf\uFFFD.txt" is not valid UTF-8 text, and Velquin can only share files whose names are. Rename the file and try again.';
    await drag({ type: "enter", paths: [], refused: [why] });
    await page.locator(".drop-overlay").waitFor();
    await drag({ type: "drop", paths: [], refused: [why] });
    await expect.poll(() => page.locator(".error-toast").textContent()).toBe(why);
    expect(await page.locator(".drop-overlay").count()).toBe(0);
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(node.count("create_share")).toBe(0);
    await screenshot("drop-refused-name");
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
    await expect.poll(() => page.locator(".node-failure").textContent()).toBe("Velquin daemon is not running or not ready yet.");
    expect(await page.locator(".status-dot.disconnected").count()).toBe(1);
    expect(await page.locator(".settings-hint.mono").allTextContents()).toEqual(["—", "—", "—"]);
    expect(await page.locator(".about-version").textContent()).toBe("v0.1.0");
    expect(await page.locator(".custom-select-trigger").nth(1).textContent()).toBe("Dark▾");
  });
});

describe("the node service's end and slow answers", () => {
  const stopped = "The Velquin daemon has stopped (signal 9). Restart Velquin to start it again.";

  it("shows a node that stopped as stopped, with how it ended, as soon as the host says so", async () => {
    const node = new NodeDouble();
    const { page, nodeStopped, screenshot } = await start(node);
    await page.locator(".nav-item", { hasText: "Settings" }).click();
    await expect.poll(() => page.locator(".settings-item-right").textContent()).toBe("Connected");
    await nodeStopped({ status: "signal 9", message: stopped });
    await expect.poll(() => page.locator(".settings-item-right").textContent()).toBe("Disconnected");
    expect(await page.locator(".node-failure").textContent()).toBe(stopped);
    expect(await page.locator(".settings-hint.mono").allTextContents()).toEqual(["—", "—", "—"]);
    await screenshot("settings-node-stopped");
  });

  it("reads the node again after a failed action, so that its state shows", async () => {
    const node = populated();
    node.shares = node.shares.filter((s) => s.status !== "preparing");
    node.downloads = node.downloads.filter((t) => t.status !== "downloading");
    const { page } = await start(node);
    const row = page.locator(".table-row", { hasText: "quarterly-report.pdf" });
    await row.waitFor();
    await expect.poll(() => node.count("daemon_status")).toBe(1);
    // The node took the revoke but answered too late.
    const late = "Velquin daemon did not answer in time. The action may still complete; refresh to see what happened.";
    node.fail("revoke_share", late);
    node.shares.find((s) => s.source_path.endsWith("quarterly-report.pdf"))!.status = "revoked";
    await row.locator(".dots-button").click();
    await row.locator(".dropdown-item", { hasText: "Revoke" }).click();
    await expect.poll(() => page.locator(".error-toast").textContent()).toBe(late);
    await expect.poll(() => row.locator(".status-pill").textContent()).toBe("revoked");
    expect(node.count("daemon_status")).toBe(2);

    // The node went away meanwhile: the next failure shows it as stopped.
    node.fail("delete_share", stopped);
    node.fail("daemon_status", stopped);
    await row.locator(".dots-button").click();
    await row.locator(".dropdown-item", { hasText: "Delete" }).click();
    await expect.poll(() => page.locator(".error-toast").textContent()).toBe(stopped);
    await page.locator(".nav-item", { hasText: "Settings" }).click();
    await expect.poll(() => page.locator(".node-failure").textContent()).toBe(stopped);
    expect(await page.locator(".settings-item-right").textContent()).toBe("Disconnected");
  });
});

describe("accessibility", () => {
  it("gives dialogs their role, name and focus, and Escape and Tab behave as in a dialog", async () => {
    const node = populated();
    node.shares = node.shares.filter((s) => s.status !== "preparing");
    node.downloads = node.downloads.filter((t) => t.status !== "downloading");
    const { page } = await start(node);
    await page.locator(".table-row").first().waitFor();
    const create = page.getByRole("button", { name: "Create Share" });
    await create.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Create Share" });
    await dialog.waitFor();
    expect(await dialog.getAttribute("aria-modal")).toBe("true");
    // The path field has the focus; Tab goes round inside the dialog.
    expect(await page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("/path/to/file");
    const inside = async () => page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null);
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("Tab");
      expect(await inside()).toBe(true);
    }
    await page.keyboard.press("Shift+Tab");
    expect(await inside()).toBe(true);
    expect(await dialog.getByRole("button", { name: "Close" }).count()).toBe(1);
    await page.keyboard.press("Escape");
    expect(await page.getByRole("dialog").count()).toBe(0);
    // The focus is back where it was.
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Create Share");

    // The accessibility tree: named icon buttons, a named row menu.
    const tree = await page.locator(".app-shell").ariaSnapshot();
    expect(tree).toContain('button "Create Share"');
    expect(tree).toContain('button "Actions: quarterly-report.pdf"');
    expect(tree).not.toMatch(/button "[⋯✕+]"/);
    const menuButton = page.getByRole("button", { name: "Actions: quarterly-report.pdf" });
    expect(await menuButton.getAttribute("aria-expanded")).toBe("false");
    await menuButton.click();
    expect(await menuButton.getAttribute("aria-expanded")).toBe("true");
    const menu = page.getByRole("menu", { name: "Actions: quarterly-report.pdf" });
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["Revoke", "Delete"]);
    await menu.getByRole("menuitem", { name: "Revoke" }).press("Escape");
    expect(await page.getByRole("menu").count()).toBe(0);
  });

  it("announces notices through a live region and gives the page its language", async () => {
    const node = new NodeDouble();
    const { page } = await start(node);
    await page.locator(".empty-state").waitFor();
    const live = page.locator("[aria-live]");
    expect(await live.count()).toBe(1);
    expect(await live.getAttribute("aria-live")).toBe("polite");
    node.fail("create_share", "Request failed: no such file");
    await page.getByRole("button", { name: "Create Share" }).click();
    await page.getByRole("dialog").getByRole("textbox").fill("/nowhere");
    await page.getByRole("dialog").getByRole("textbox").press("Enter");
    await expect.poll(() => live.textContent()).toBe("Request failed: no such file");
    expect(await live.getAttribute("aria-live")).toBe("assertive");
    await page.keyboard.press("Escape");

    expect(await page.evaluate(() => document.documentElement.lang)).toBe("en");
    await page.locator(".nav-item", { hasText: "Settings" }).click();
    await page.locator(".custom-select-trigger").nth(0).click();
    await page.locator(".custom-select-option", { hasText: "中文" }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe("zh-CN");
    await page.locator(".nav-item", { hasText: "分享" }).click();
    expect(await page.getByRole("button", { name: "创建分享" }).count()).toBe(1);
  });

  it("shows the disabled primary button plainly in the light theme", async () => {
    const node = new NodeDouble();
    node.settings.theme = "light";
    const { page, screenshot } = await start(node);
    await expect.poll(() => page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("light");
    await page.getByRole("button", { name: "Create Share" }).click();
    const button = page.getByRole("dialog").locator(".primary-button");
    expect(await button.isDisabled()).toBe(true);
    // The contrast of its text on its own background, and of the button on
    // the dialog: what a user actually sees of it.
    const seen = await button.evaluate((el) => {
      const rgb = (text: string) => (text.match(/[\d.]+/g) ?? []).slice(0, 3).map(Number);
      const luminance = ([r, g, b]: number[]) => {
        const c = [r, g, b].map((v) => {
          const s = v / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
      };
      const ratio = (a: number[], b: number[]) => {
        const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
        return (x + 0.05) / (y + 0.05);
      };
      const style = getComputedStyle(el);
      return {
        opacity: Number(style.opacity),
        text: ratio(rgb(style.color), rgb(style.backgroundColor)),
        backgroundAlpha: (style.backgroundColor.match(/[\d.]+/g) ?? []).length === 3 ? 1 : Number((style.backgroundColor.match(/[\d.]+/g) ?? [])[3]),
      };
    });
    expect(seen.opacity).toBe(1);
    expect(seen.backgroundAlpha).toBe(1);
    expect(seen.text).toBeGreaterThanOrEqual(4.5);
    await screenshot("light-disabled-button");
  });
});

describe("texts from peers", () => {
  it("show bidirectional and other control characters in names visibly", async () => {
    const node = new NodeDouble();
    const lying = "invoice-2024\u202Efdp.sh";
    node.addTask({ status: "completed", final_file_path: `/home/ada/Downloads/velquin/1a2b3c4d-${lying}` });
    node.addShare({ source_path: "/home/ada/shared\u2066tab\tname\u2069.txt" });
    const { page, screenshot } = await start(node);
    await page.locator(".table-row").first().waitFor();
    expect(await page.locator(".table-row .row-title").first().textContent()).toBe("shared\\u{2066}tab\\u{0009}name\\u{2069}.txt");
    await page.locator(".nav-item", { hasText: "Download" }).click();
    const title = page.locator(".download-row .row-title");
    await expect.poll(() => title.textContent()).toBe("invoice-2024\\u{202E}fdp.sh");
    expect(await title.textContent()).not.toContain("\u202E");
    await page.locator(".download-row").click();
    const detail = await page.locator(".share-detail").textContent();
    expect(detail).toContain("invoice-2024\\u{202E}fdp.sh");
    expect(detail).not.toContain("\u202E");
    await screenshot("download-bidi-name");
  });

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
