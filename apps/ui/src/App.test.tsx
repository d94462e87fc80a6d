import { act } from "react";
import { createRoot } from "react-dom/client";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { ScriptedHost, deferred } from "./testing/host";
import type { DaemonStatusResponse, DownloadTaskSummary, SettingsProxy, ShareSummary } from "./types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const CID = "ab".repeat(32);

function share(overrides: Partial<ShareSummary> = {}): ShareSummary {
  return {
    share_id: "9b2f6a44-1c1e-4c55-9d43-0a4c3f1b7e21",
    cid: CID,
    status: "active",
    file_size: 1536,
    chunk_count: 1,
    processed_chunks: 1,
    source_path: "/home/me/report.pdf",
    last_error: null,
    download_count: 0,
    created_at_unix: Math.floor(Date.now() / 1000) - 120,
    ...overrides,
  };
}

function task(overrides: Partial<DownloadTaskSummary> = {}): DownloadTaskSummary {
  return {
    task_id: 7,
    cid: CID,
    status: "downloading",
    chunk_count: 4,
    completed_chunks: 1,
    progress_percent: 25,
    file_size: 10 * 1024 * 1024,
    last_error: null,
    final_file_path: "/home/me/Downloads/abababab-movie.mp4",
    source_peer_id: "",
    created_at_unix: 1_700_000_000,
    updated_at_unix: Math.floor(Date.now() / 1000),
    ...overrides,
  };
}

const status: DaemonStatusResponse = {
  peer_id: "12D3KooWAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefgh",
  role: "relay",
  listen_addr: "/ip4/0.0.0.0/tcp/4311",
  api_addr: "127.0.0.1:4370",
  bootstrap_retry_secs: 120,
  version: "1.1.0",
};

function settings(overrides: Partial<SettingsProxy> = {}): SettingsProxy {
  return { language: "en", theme: "dark", enable_relay: true, ...overrides };
}

function nodeHost(state: { shares?: ShareSummary[]; downloads?: DownloadTaskSummary[]; settings?: SettingsProxy } = {}) {
  return new ScriptedHost({
    list_shares: () => state.shares ?? [],
    list_downloads: () => state.downloads ?? [],
    daemon_status: () => status,
    get_settings: () => state.settings ?? settings(),
    update_settings: () => state.settings ?? settings(),
  });
}

let container: HTMLDivElement;
let root: Root;

async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

async function mount(host: ScriptedHost): Promise<void> {
  host.install();
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root.render(<App />));
  await settle();
}

const $ = (selector: string) => container.querySelector(selector) as HTMLElement | null;
const $$ = (selector: string) => Array.from(container.querySelectorAll<HTMLElement>(selector));
const byText = (selector: string, text: string) =>
  $$(selector).find((element) => element.textContent === text) ?? null;

async function click(element: HTMLElement | null): Promise<void> {
  if (!element) throw new Error("no element to click");
  await act(async () => element.click());
  await settle();
}

async function type(input: HTMLElement | null, value: string): Promise<void> {
  const field = input as HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(field, value);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function tab(name: "Share" | "Download" | "Settings"): Promise<void> {
  await click(byText(".nav-item", name));
}

beforeEach(() => {
  document.documentElement.removeAttribute("data-theme");
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  vi.useRealTimers();
  delete window.velquin;
});

describe("refresh", () => {
  it("asks for the four records at once, without arguments, and shows them", async () => {
    const host = nodeHost({ shares: [share()], downloads: [task()], settings: settings({ language: "zh", theme: "light" }) });
    await mount(host);
    expect(host.calls.slice(0, 4).map((call) => call.cmd).sort()).toEqual(
      ["daemon_status", "get_settings", "list_downloads", "list_shares"],
    );
    expect(host.calls.slice(0, 4).every((call) => Object.keys(call.args).length === 0)).toBe(true);
    expect($(".row-title")?.textContent).toBe("report.pdf");
    expect($(".nav-item.active")?.textContent).toBe("分享");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(($(".brand-icon") as HTMLImageElement).src).toContain("logo-light");
  });

  it.each([
    ["daemon_status", 0, "en", "dark"],
    ["list_shares", 0, "en", "dark"],
    ["get_settings", 1, "en", "dark"],
  ])("with %s failing shows %d shares", async (failing, rows, language, theme) => {
    const host = nodeHost({ shares: [share()], settings: settings({ language: "zh", theme: "light" }) });
    host.handlers[failing] = () => {
      throw "Velquin daemon is not running or not ready yet.";
    };
    await mount(host);
    expect($$(".table-row")).toHaveLength(rows);
    expect($(".nav-item.active")?.textContent).toBe(language === "en" ? "Share" : "分享");
    expect(document.documentElement.getAttribute("data-theme")).toBe(theme);
    expect($(".toast")).toBeNull();
  });

  it("keeps the language and theme when the stored values are unknown, deciding each alone", async () => {
    const host = nodeHost({ shares: [share()], settings: settings({ language: "fr", theme: "light" }) });
    await mount(host);
    expect($(".nav-item.active")?.textContent).toBe("Share");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
  });

  it("drops a refresh that completes after a later one was applied", async () => {
    const host = nodeHost();
    const older = deferred<ShareSummary[]>();
    host.handlers.list_shares = () => older.promise;
    await mount(host);
    // While the first refresh waits, a dropped file is shared; the refresh
    // after its creation answers at once.
    host.handlers.list_shares = () => [share({ source_path: "/x/newest.txt" })];
    host.handlers.create_share = ({ path }) => ({ share_id: "s", cid: CID, access_password: "pw", source_path: path });
    await act(async () => host.drag({ type: "drop", paths: ["/x/newest.txt"] }));
    await settle();
    expect($$(".table-row .row-title").map((e) => e.textContent)).toEqual(["newest.txt"]);
    await act(async () => older.resolve([share({ source_path: "/x/stale.txt" })]));
    await settle();
    expect($$(".table-row .row-title").map((e) => e.textContent)).toEqual(["newest.txt"]);
  });
});

describe("busy runs", () => {
  it("count overlapping actions: busy lasts until the last one ends", async () => {
    const host = nodeHost({ shares: [share()] });
    const deleting = deferred<boolean>();
    const creating = deferred<unknown>();
    host.handlers.delete_share = () => deleting.promise;
    host.handlers.create_share = () => creating.promise;
    await mount(host);
    await click($(".dots-button"));
    await click(byText(".dropdown-item", "Delete"));
    expect($(".toast-persistent")?.textContent).toBe("Deleting... (30s)");
    // A drop starts a creation while the delete runs.
    await act(async () => host.drag({ type: "drop", paths: ["/x/dropped.bin", "/x/ignored.bin"] }));
    await settle();
    expect(host.argsOf("create_share")).toEqual([{ path: "/x/dropped.bin" }]);
    expect($(".toast-persistent")?.textContent).toBe("Creating share... (30s)");
    await act(async () => deleting.resolve(true));
    await settle();
    // The creation still runs: its label shows and the controls stay disabled.
    expect($(".toast-persistent")?.textContent).toBe("Creating share... (30s)");
    await click($(".dots-button"));
    expect((byText(".dropdown-item", "Delete") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => creating.reject("Request failed: no such file"));
    await settle();
    expect($(".toast-persistent")).toBeNull();
    expect($(".error-toast")?.textContent).toBe("Request failed: no such file");
    expect((byText(".dropdown-item", "Delete") as HTMLButtonElement).disabled).toBe(false);
  });

  it("counts down from 30 and stays at 0 until the action ends", async () => {
    vi.useFakeTimers();
    const host = nodeHost({ shares: [share()] });
    const revoking = deferred<boolean>();
    host.handlers.revoke_share = () => revoking.promise;
    await mount(host);
    await click($(".dots-button"));
    await click(byText(".dropdown-item", "Revoke"));
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect($(".toast-persistent")?.textContent).toBe("Revoking... (29s)");
    await act(async () => vi.advanceTimersByTimeAsync(40_000));
    expect($(".toast-persistent")?.textContent).toBe("Revoking... (0s)");
    await act(async () => revoking.resolve(false));
    await settle();
    expect($(".toast-persistent")).toBeNull();
    // A false answer still refreshes and reports success.
    expect($(".success-toast")?.textContent).toBe("Share revoked.");
  });
});

describe("notices", () => {
  it("go 4000 ms after they were last set; a replaced notice keeps its own time", async () => {
    vi.useFakeTimers();
    const host = nodeHost({ shares: [share({ status: "revoked" })] });
    host.handlers.reactivate_share = () => true;
    host.handlers.delete_share = () => {
      throw "cannot delete";
    };
    await mount(host);
    const reactivate = async () => {
      await click($(".dots-button"));
      await click(byText(".dropdown-item", "Reactivate"));
    };
    await reactivate();
    const first = $(".success-toast");
    expect(first?.textContent).toBe("Share reactivated.");
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    await reactivate();
    // The same text again keeps the element and restarts its time.
    expect($(".success-toast")).toBe(first);
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    expect($(".success-toast")?.textContent).toBe("Share reactivated.");
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect($(".toast")).toBeNull();

    await reactivate();
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    await click($(".dots-button"));
    await click(byText(".dropdown-item", "Delete"));
    expect($(".error-toast")?.textContent).toBe("cannot delete");
    await act(async () => vi.advanceTimersByTimeAsync(1500));
    expect($(".error-toast")?.textContent).toBe("cannot delete");
    await act(async () => vi.advanceTimersByTimeAsync(2500));
    expect($(".toast")).toBeNull();
  });

  it("goes at once on a click", async () => {
    const host = nodeHost({ shares: [share({ status: "revoked" })] });
    host.handlers.reactivate_share = () => true;
    await mount(host);
    await click($(".dots-button"));
    await click(byText(".dropdown-item", "Reactivate"));
    await click($(".success-toast"));
    expect($(".toast")).toBeNull();
  });
});

describe("polling", () => {
  it.each([
    ["a preparing share", [share({ status: "preparing", processed_chunks: 1, chunk_count: 8 })], [], true],
    ["a running download", [], [task({ status: "downloading" })], true],
    ["a verifying download", [], [task({ status: "verifying" })], true],
    ["a download waiting for its password", [], [task({ status: "waiting_password" })], false],
    ["a paused download and an active share", [share()], [task({ status: "paused" })], false],
  ])("with %s: %s", async (_, shares, downloads, polls) => {
    vi.useFakeTimers();
    const host = nodeHost({ shares, downloads });
    await mount(host);
    expect(host.count("list_shares")).toBe(1);
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(host.count("list_shares")).toBe(polls ? 3 : 1);
  });

  it("stops once nothing is in progress", async () => {
    vi.useFakeTimers();
    const state = { shares: [share({ status: "preparing", processed_chunks: 0, chunk_count: 4 })] };
    const host = nodeHost(state);
    await mount(host);
    expect($(".status-pill")?.textContent).toBe("0%");
    state.shares = [share({ status: "active" })];
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect($(".status-pill")?.textContent).toBe("active");
    await act(async () => vi.advanceTimersByTimeAsync(10_000));
    expect(host.count("list_shares")).toBe(2);
  });
});

describe("drag and drop", () => {
  it("shows the overlay while a drag is over the window and ignores a drop without paths", async () => {
    const host = nodeHost();
    await mount(host);
    await act(async () => host.drag({ type: "enter", paths: ["/a"] }));
    expect($(".drop-overlay .drop-text")?.textContent).toBe("Drop file to share");
    await act(async () => host.drag({ type: "over" }));
    expect($(".drop-overlay")).not.toBeNull();
    await act(async () => host.drag({ type: "drop", paths: [] }));
    await settle();
    expect($(".drop-overlay")).toBeNull();
    expect(host.count("create_share")).toBe(0);
  });

  it("brings the Share tab forward and leaves another tab's dialog open", async () => {
    const host = nodeHost();
    host.handlers.create_share = ({ path }) => ({ share_id: "s", cid: CID, access_password: "pw", source_path: path });
    await mount(host);
    await tab("Download");
    await click($(".fab-button"));
    expect($(".modal-header h2")?.textContent).toBe("New Download");
    await act(async () => host.drag({ type: "drop", paths: ["/x/b.txt"] }));
    await settle();
    expect($(".nav-item.active")?.textContent).toBe("Share");
    expect($$(".modal-header h2").map((h) => h.textContent)).toEqual(["Share Created", "New Download"]);
    expect(host.argsOf("create_share")).toEqual([{ path: "/x/b.txt" }]);
  });

  it("shares a dropped path that is already in the Create Share dialog", async () => {
    const host = nodeHost();
    host.handlers.create_share = ({ path }) => ({ share_id: "s", cid: CID, access_password: "pw", source_path: path });
    await mount(host);
    await click($(".fab-button"));
    await type($(".field-row input"), "/x/same.txt");
    await act(async () => host.drag({ type: "drop", paths: ["/x/same.txt"] }));
    await settle();
    expect(host.argsOf("create_share")).toEqual([{ path: "/x/same.txt" }]);
  });

  it("releases the subscription when the interface goes", async () => {
    const host = nodeHost();
    await mount(host);
    expect(host.subscribers).toBe(1);
    await act(async () => root.unmount());
    expect(host.subscribers).toBe(0);
    root = createRoot(container);
  });
});

describe("texts from peers", () => {
  it("are shown as text, never as markup", async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const host = nodeHost({
      shares: [share({ source_path: `/x/${hostile}`, status: "error", last_error: hostile })],
      downloads: [task({ final_file_path: `/d/abcdabcd-${hostile}`, last_error: hostile, source_peer_id: hostile })],
    });
    await mount(host);
    expect($(".table-row .row-title")?.textContent).toBe(hostile);
    expect($(".table-row .row-meta")?.textContent?.startsWith(hostile)).toBe(true);
    await tab("Download");
    await click($(".download-row"));
    expect($$(".detail-value").some((v) => v.textContent === hostile)).toBe(true);
    expect(container.querySelector("img[src='x']")).toBeNull();
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });
});

describe("New Download dialog", () => {
  it.each([
    ["CID: abc\nPassword: pw", "", "", "abc", "pw"],
    ["  just-a-cid  ", "", "kept", "just-a-cid", "kept"],
    ["Password: only", "old", "", "old", "only"],
    ["", "old", "kept", "", "kept"],
    ["CID:\nPassword: pw", "", "", "Password:", "pw"],
  ])("Paste of %j fills the fields", async (clipboard, cidBefore, passwordBefore, cid, password) => {
    const host = nodeHost();
    host.handlers.read_clipboard = () => clipboard;
    await mount(host);
    await tab("Download");
    await click($(".fab-button"));
    const [cidField, passwordField] = $$(".stack-form input") as HTMLInputElement[];
    await type(cidField, cidBefore);
    await type(passwordField, passwordBefore);
    await click($(".secondary-button"));
    expect(cidField.value).toBe(cid);
    expect(passwordField.value).toBe(password);
  });

  it("ignores a failed clipboard read", async () => {
    const host = nodeHost();
    host.handlers.read_clipboard = () => {
      throw "clipboard error: none";
    };
    await mount(host);
    await tab("Download");
    await click($(".fab-button"));
    await type($(".stack-form input"), "typed");
    await click($(".secondary-button"));
    expect(($(".stack-form input") as HTMLInputElement).value).toBe("typed");
    expect($(".toast")).toBeNull();
  });

  it("sends trimmed values, keeps the tab for a running download and closes", async () => {
    const host = nodeHost();
    host.handlers.start_download = ({ cid }) => ({ task_id: 3, cid, status: "already_downloading", final_file_path: "/d/x" });
    await mount(host);
    await tab("Download");
    await click($(".fab-button"));
    const submit = $(".stack-form .primary-button") as HTMLButtonElement;
    const [cidField, passwordField] = $$(".stack-form input");
    await type(cidField, "  \u00a0 ");
    await type(passwordField, "pw");
    expect(submit.disabled).toBe(true);
    await type(cidField, ` ${CID}\n`);
    await type(passwordField, " p w ");
    expect(submit.disabled).toBe(false);
    await act(async () => (submit.closest("form") as HTMLFormElement).requestSubmit());
    await settle();
    expect(host.argsOf("start_download")).toEqual([{ cid: CID, password: "p w" }]);
    expect($(".info-toast")?.textContent).toBe("Already downloading this file.");
    expect($(".modal-backdrop")).toBeNull();
    expect($(".nav-item.active")?.textContent).toBe("Download");
  });
});

describe("settings", () => {
  it("a choice holds against a refresh that read the settings before the node stored it", async () => {
    vi.useFakeTimers();
    const state = { shares: [share({ status: "preparing", processed_chunks: 0, chunk_count: 2 })], settings: settings() };
    const host = nodeHost(state);
    await mount(host);
    const storing = deferred<SettingsProxy>();
    host.handlers.update_settings = () => storing.promise;
    const heldSettings = deferred<SettingsProxy>();
    host.handlers.get_settings = () => heldSettings.promise;
    await act(async () => vi.advanceTimersByTimeAsync(2000)); // a poll reads the settings
    expect(host.count("get_settings")).toBe(2);
    await tab("Settings");
    await click($(".custom-select-trigger"));
    await click(byText(".custom-select-option", "中文"));
    expect($(".nav-item.active")?.textContent).toBe("设置");
    await act(async () => heldSettings.resolve(settings({ language: "en" })));
    await settle();
    expect($(".nav-item.active")?.textContent).toBe("设置");
    // Once stored, later refreshes show the stored value as before.
    state.settings = settings({ language: "zh" });
    host.handlers.get_settings = () => state.settings;
    await act(async () => storing.resolve(state.settings));
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect($(".nav-item.active")?.textContent).toBe("设置");
    expect(host.argsOf("update_settings")).toEqual([{ language: "zh" }]);
  });

  it("a choice the node failed to store is undone by the next refresh", async () => {
    const state = { shares: [share({ status: "preparing", processed_chunks: 0, chunk_count: 2 })] };
    const host = nodeHost(state);
    host.handlers.update_settings = () => {
      throw "Velquin daemon is not running or not ready yet.";
    };
    vi.useFakeTimers();
    await mount(host);
    await tab("Settings");
    await click($$(".custom-select-trigger")[1]);
    await click(byText(".custom-select-option", "Light"));
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect($(".toast")).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });
});

describe("menus", () => {
  async function mouseDown(element: Element): Promise<void> {
    await act(async () => {
      element.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
  }

  it("one row menu at a time; the dots never open the row's details", async () => {
    const host = nodeHost({ shares: [share(), share({ share_id: "second", status: "revoked", source_path: "/b.txt" })] });
    await mount(host);
    const [firstDots, secondDots] = $$(".dots-button");
    await click(firstDots);
    expect($$(".dropdown-item").map((b) => b.textContent)).toEqual(["Revoke", "Delete"]);
    expect($(".modal-backdrop")).toBeNull();
    // A press on the other row's dots closes this menu; its click opens that one.
    await mouseDown(secondDots);
    expect($(".dropdown-popover")).toBeNull();
    await click(secondDots);
    expect($$(".dropdown-item").map((b) => b.textContent)).toEqual(["Reactivate", "Delete"]);
    // A press inside the open menu keeps it; a second click on its dots closes it.
    await mouseDown($(".dropdown-popover")!);
    expect($(".dropdown-popover")).not.toBeNull();
    await click(secondDots);
    expect($(".dropdown-popover")).toBeNull();
    expect(host.count("list_share_downloaders")).toBe(0);
  });

  it("a settings picker stays open on a press elsewhere and closes when another menu opens", async () => {
    const host = nodeHost();
    await mount(host);
    await tab("Settings");
    const [languageTrigger, themeTrigger] = $$(".custom-select-trigger");
    await click(languageTrigger);
    await mouseDown($(".about-desc")!);
    expect($$(".custom-select-option").map((o) => o.textContent)).toEqual(["English✓", "中文"]);
    await click(themeTrigger);
    expect($$(".custom-select-option").map((o) => o.textContent)).toEqual(["Light", "Dark✓"]);
    // Choosing the current entry still stores it and closes the list.
    await click(byText(".custom-select-option", "Dark✓"));
    expect($(".custom-select-dropdown")).toBeNull();
    expect(host.argsOf("update_settings")).toEqual([{ theme: "dark" }]);
  });
});

describe("share details", () => {
  it("shows the downloaders of the latest opening only, and an empty list on failure", async () => {
    const host = nodeHost({ shares: [share(), share({ share_id: "other", source_path: "/other.bin" })] });
    const slow = deferred<unknown>();
    host.handlers.list_share_downloaders = ({ shareId }) =>
      shareId === "other"
        ? slow.promise
        : [{ peer_id: "12D3KooWAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefgh", download_count: 2, first_seen_unix: 1, last_seen_unix: 2 }];
    await mount(host);
    await click($$(".table-row")[1]);
    await click($(".modal-close"));
    await click($$(".table-row")[0]);
    expect($(".detail-section-title")?.textContent).toBe("Downloads (1)");
    await act(async () => slow.resolve([]));
    await settle();
    expect($(".detail-section-title")?.textContent).toBe("Downloads (1)");
    expect($(".share-detail .row-title")?.textContent).toBe("12D3KooWAbCdEfGh...abcdefgh");
    await click($(".modal-close"));
    host.handlers.list_share_downloaders = () => {
      throw "Request failed: share not found";
    };
    await click($$(".table-row")[0]);
    expect($(".detail-section-title")?.textContent).toBe("Downloads (0)");
    expect($(".share-detail .empty-state")?.textContent).toBe("No downloads yet.");
    expect($(".toast")).toBeNull();
  });

  it("keeps its header over an empty body when the share leaves the list", async () => {
    const state = { shares: [share()] };
    const host = nodeHost(state);
    host.handlers.list_share_downloaders = () => [];
    host.handlers.delete_share = () => {
      state.shares = [];
      return true;
    };
    await mount(host);
    await click($(".table-row"));
    expect($(".share-detail")).not.toBeNull();
    await click($(".dots-button"));
    await click(byText(".dropdown-item", "Delete"));
    expect($(".modal-header h2")?.textContent).toBe("Share Details");
    expect($(".modal-body")?.childElementCount).toBe(0);
  });
});
