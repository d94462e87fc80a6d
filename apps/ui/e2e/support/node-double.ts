// A stand-in for the desktop host and its node service in browser tests: it
// answers the desktop's commands and the two dialog host commands from its
// own state, records every call, and lets a test hold, fail or delay one.
import { randomBytes, randomUUID } from "node:crypto";

import type {
  DaemonStatusResponse,
  DownloadTaskSummary as Task,
  ShareDownloader as Downloader,
  SettingsProxy,
  ShareSummary as Share,
} from "../../src/types";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

export type Answer = { ok: unknown } | { err: string };

const CHUNK = 4 * 1024 * 1024;
const now = () => Math.floor(Date.now() / 1000);

export class NodeDouble {
  calls: Call[] = [];
  shares: Share[] = [];
  downloads: Task[] = [];
  downloaders = new Map<string, Downloader[]>();
  settings: SettingsProxy = { language: "en", theme: "dark", enable_relay: true };
  status: DaemonStatusResponse = {
    peer_id: "12D3KooWQm8kP3xYvZr7aTqGf5WbN2cJdLhE9sUoVi4KyRzMtHpA",
    role: "relay",
    listen_addr: "/ip4/0.0.0.0/tcp/4311",
    api_addr: "127.0.0.1:4370",
    bootstrap_retry_secs: 120,
    version: "1.1.0",
  };
  clipboard = "";
  openDialogAnswer: string | null = null;
  saveDialogAnswer: string | null = null;
  /** Remote shares that start_download can fetch: cid → [password, file name, size]. */
  remote = new Map<string, { password: string; name: string; size: number }>();
  private failures = new Map<string, string>();
  private gates = new Map<string, Promise<void>>();
  private nextTask = 1;

  fail(cmd: string, text: string): void {
    this.failures.set(cmd, text);
  }

  clearFailure(cmd: string): void {
    this.failures.delete(cmd);
  }

  /** Holds the next call of `cmd` until the returned function is called. */
  hold(cmd: string): () => void {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    this.gates.set(cmd, gate);
    return release;
  }

  count(cmd: string): number {
    return this.calls.filter((call) => call.cmd === cmd).length;
  }

  argsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  addShare(overrides: Partial<Share> = {}): Share {
    const share: Share = {
      share_id: randomUUID(),
      cid: randomBytes(32).toString("hex"),
      status: "active",
      file_size: 3 * 1024 * 1024,
      chunk_count: 1,
      processed_chunks: 1,
      source_path: "/home/ada/Documents/quarterly-report.pdf",
      last_error: null,
      download_count: 0,
      created_at_unix: now() - 3 * 3600,
      ...overrides,
    };
    this.shares.unshift(share);
    return share;
  }

  addTask(overrides: Partial<Task> = {}): Task {
    const task: Task = {
      task_id: this.nextTask++,
      cid: randomBytes(32).toString("hex"),
      status: "completed",
      chunk_count: 3,
      completed_chunks: 3,
      progress_percent: 100,
      file_size: 10 * 1024 * 1024,
      last_error: null,
      final_file_path: "/home/ada/Downloads/velquin/0a1b2c3d-holiday.mp4",
      source_peer_id: "12D3KooWRemotePeer000000000000000000000000000000000",
      created_at_unix: now() - 86400,
      updated_at_unix: now() - 600,
      ...overrides,
    };
    this.downloads.unshift(task);
    return task;
  }

  /** Moves a download on: its progress, and its status at 100. */
  progress(taskId: number, percent: number): void {
    const task = this.downloads.find((t) => t.task_id === taskId);
    if (!task) throw new Error(`no task ${taskId}`);
    task.progress_percent = percent;
    task.completed_chunks = Math.floor((task.chunk_count * percent) / 100);
    task.status = percent >= 100 ? "completed" : "downloading";
    task.source_peer_id = "12D3KooWRemotePeer000000000000000000000000000000000";
    task.updated_at_unix = now();
    this.downloads = [task, ...this.downloads.filter((t) => t !== task)];
  }

  async handle(cmd: string, args: Record<string, unknown>): Promise<Answer> {
    this.calls.push({ cmd, args, at: Date.now() });
    const gate = this.gates.get(cmd);
    if (gate) {
      this.gates.delete(cmd);
      await gate;
    }
    const failure = this.failures.get(cmd);
    if (failure !== undefined) return { err: failure };
    try {
      return { ok: this.answer(cmd, args) };
    } catch (error) {
      return { err: error instanceof Error ? error.message : String(error) };
    }
  }

  private answer(cmd: string, args: Record<string, unknown>): unknown {
    const text = (key: string) => {
      const value = args[key];
      if (typeof value !== "string") throw new Error(`invalid args \`${key}\` for command \`${cmd}\``);
      return value;
    };
    const integer = (key: string) => {
      const value = args[key];
      if (typeof value !== "number" || !Number.isInteger(value)) {
        throw new Error(`invalid args \`${key}\` for command \`${cmd}\``);
      }
      return value;
    };
    const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
    switch (cmd) {
      case "list_shares":
        return copy(this.shares);
      case "list_downloads":
        return copy(this.downloads);
      case "daemon_status":
        return copy(this.status);
      case "get_settings":
        return copy(this.settings);
      case "update_settings": {
        if (typeof args.language === "string") this.settings.language = args.language;
        if (typeof args.theme === "string") this.settings.theme = args.theme;
        if (typeof args.enableRelay === "boolean") this.settings.enable_relay = args.enableRelay;
        return copy(this.settings);
      }
      case "create_share": {
        const path = text("path");
        const size = 9 * 1024 * 1024 + 123;
        const share = this.addShare({
          source_path: path,
          file_size: size,
          chunk_count: Math.ceil(size / CHUNK),
          processed_chunks: Math.ceil(size / CHUNK),
          created_at_unix: now(),
        });
        const password = randomBytes(16).toString("base64url").slice(0, 22);
        return {
          share_id: share.share_id,
          cid: share.cid,
          access_password: password,
          source_path: path,
          manifest_path: `/home/ada/.velquin/manifests/${share.cid}.cbor`,
          manifest: { version: 1 },
        };
      }
      case "revoke_share":
      case "reactivate_share":
      case "delete_share": {
        const id = text("shareId");
        const share = this.shares.find((s) => s.share_id === id);
        if (!share) return false;
        if (cmd === "delete_share") {
          this.shares = this.shares.filter((s) => s !== share);
          return true;
        }
        const target = cmd === "revoke_share" ? "revoked" : "active";
        if (share.status === target) return false;
        share.status = target;
        return true;
      }
      case "list_share_downloaders":
        return copy(this.downloaders.get(text("shareId")) ?? []);
      case "start_download": {
        const cid = text("cid");
        const password = text("password");
        const running = this.downloads.find((t) => t.cid === cid && t.status === "downloading");
        if (running) {
          return { task_id: running.task_id, cid, status: "already_downloading", final_file_path: running.final_file_path };
        }
        const remote = this.remote.get(cid);
        if (!remote || remote.password !== password) throw new Error("Invalid CID or password.");
        const task = this.addTask({
          cid,
          status: "downloading",
          chunk_count: Math.max(1, Math.ceil(remote.size / CHUNK)),
          completed_chunks: 0,
          progress_percent: 0,
          file_size: remote.size,
          final_file_path: `/home/ada/Downloads/velquin/${cid.slice(0, 8)}-${remote.name}`,
          source_peer_id: "",
          created_at_unix: now(),
          updated_at_unix: now(),
        });
        return { task_id: task.task_id, cid, status: "downloading", final_file_path: task.final_file_path };
      }
      case "delete_download": {
        const id = integer("taskId");
        const before = this.downloads.length;
        this.downloads = this.downloads.filter((t) => t.task_id !== id);
        if (this.downloads.length === before) throw new Error(`Request failed: download task ${id} not found`);
        return true;
      }
      case "save_download_as": {
        const task = this.downloads.find((t) => t.task_id === integer("taskId"));
        text("destination");
        if (!task || task.status !== "completed") {
          throw new Error("Downloaded file does not exist. It may not be completed yet.");
        }
        return true;
      }
      case "open_file":
      case "show_in_folder": {
        const path = text("path");
        if (!this.downloads.some((t) => t.final_file_path === path && t.status === "completed")) {
          throw new Error("File does not exist.");
        }
        return null;
      }
      case "read_clipboard":
        return this.clipboard;
      case "dialog_open":
        return this.openDialogAnswer;
      case "dialog_save":
        return this.saveDialogAnswer;
      default:
        throw new Error(`unknown command ${cmd}`);
    }
  }
}
