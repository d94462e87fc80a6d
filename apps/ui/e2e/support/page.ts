// Opens the built interface in Chromium with a bridge double in place of the
// desktop host. The page is served from the build output under a made-up
// origin through request interception: nothing is listened on, and any
// request for another address is refused and recorded.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import type { Browser, BrowserContext, Page } from "playwright-core";
import type { Answer } from "./node-double";

export const ORIGIN = "https://velquin.test";
export const uiRoot = resolve(fileURLToPath(new URL("../..", import.meta.url)));
export const distDir = resolve(process.env.VELQUIN_UI_DIST ?? join(uiRoot, "dist"));
export const artifactsDir = process.env.VELQUIN_UI_ARTIFACTS ?? join(uiRoot, "test-results");

export function chromiumPath(): string {
  return process.env.VELQUIN_CHROMIUM ?? "/usr/bin/chromium";
}

export async function launchBrowser(): Promise<Browser> {
  if (!existsSync(join(distDir, "index.html"))) {
    throw new Error(`no built interface at ${distDir}: run \`npm run build\` first`);
  }
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: root ? ["--no-sandbox"] : [],
  });
}

const contentTypes: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

export interface Host {
  handle(cmd: string, args: Record<string, unknown>): Promise<Answer>;
}

export interface AppPage {
  context: BrowserContext;
  page: Page;
  /** Requests for anything but the built files, refused. */
  outside: string[];
  /** Sends a drag-and-drop event of the window to the page. */
  drag(event: { type: string; paths?: string[]; refused?: string[] }): Promise<void>;
  /** Tells the page, as the host does, that its node service has ended. */
  nodeStopped(event: { status: string; message: string }): Promise<void>;
  screenshot(name: string): Promise<string>;
  close(): Promise<void>;
}

// Defines the bridge in the page before its script runs: invoke forwards to
// the test's host and rejects with the failure text; onDragDrop and
// onNodeStopped keep the handlers for the test to call.
const bridgeScript = `
(() => {
  const handlers = { drag: new Set(), stopped: new Set() };
  const keep = (set, handler) => {
    set.add(handler);
    return Promise.resolve(() => set.delete(handler));
  };
  window.velquin = {
    invoke(cmd, args) {
      return window.__velquinHost(cmd, args === undefined ? {} : args).then((answer) =>
        "err" in answer ? Promise.reject(answer.err) : answer.ok);
    },
    onDragDrop: (handler) => keep(handlers.drag, handler),
    onNodeStopped: (handler) => keep(handlers.stopped, handler),
  };
  const send = (set) => (event) => {
    for (const handler of set) handler(event);
    return set.size;
  };
  window.__velquinDrag = send(handlers.drag);
  window.__velquinNodeStopped = send(handlers.stopped);
})();
`;

/**
 * `clock`: the page's timers run on Playwright's clock, installed before the
 * page loads; time flows until the test pauses it (page.clock.pauseAt) and
 * moves it on (page.clock.runFor), so that "no poll within 2.5 s" is a fact
 * of the page's timers, not of the machine's speed.
 */
export async function openApp(
  browser: Browser,
  host: Host,
  options: { path?: string; clock?: boolean } = {},
): Promise<AppPage> {
  const context = await browser.newContext({ viewport: { width: 860, height: 640 }, deviceScaleFactor: 1 });
  if (options.clock) await context.clock.install();
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
  const outside: string[] = [];
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      outside.push(url.href);
      await route.abort("blockedbyclient");
      return;
    }
    const relative = decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html";
    const file = normalize(join(distDir, relative));
    const inside = file.startsWith(distDir + sep) && existsSync(file);
    const served = inside ? file : join(distDir, "index.html");
    await route.fulfill({
      status: 200,
      headers: { "content-type": contentTypes[extname(served)] ?? "application/octet-stream" },
      body: readFileSync(served),
    });
  });
  await context.exposeFunction("__velquinHost", (cmd: string, args: Record<string, unknown>) => host.handle(cmd, args));
  await context.addInitScript(bridgeScript);
  const page = await context.newPage();
  await page.goto(ORIGIN + (options.path ?? "/"));
  mkdirSync(artifactsDir, { recursive: true });
  return {
    context,
    page,
    outside,
    async drag(event) {
      await page.evaluate((e) => (window as unknown as { __velquinDrag(e: unknown): number }).__velquinDrag(e), event);
    },
    async nodeStopped(event) {
      const heard = await page.evaluate(
        (e) => (window as unknown as { __velquinNodeStopped(e: unknown): number }).__velquinNodeStopped(e),
        event,
      );
      if (heard === 0) throw new Error("the page does not listen for the node's end");
    },
    async screenshot(name: string) {
      const path = join(artifactsDir, `${name}.png`);
      // Let entry animations end before the picture is taken.
      await page.waitForTimeout(400);
      await page.screenshot({ path });
      return path;
    },
    async close() {
      await context.close();
    },
  };
}
