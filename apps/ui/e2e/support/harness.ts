// A bridge to the desktop's command harness: each invoke becomes one request
// line {"id","cmd","args"} on its standard input, and each answer line
// {"id","ok":true,"value"} or {"id","ok":false,"error"} settles the call with
// that id. Commands of the window host (the native dialogs) are answered
// here, since the harness has no window.
import { spawn } from "node:child_process";
import type { ChildProcessWithoutNullStreams } from "node:child_process";
import { createInterface } from "node:readline";
import type { Answer } from "./node-double";
import type { Host } from "./page";

export interface HarnessOptions {
  program: string;
  args: string[];
  env: NodeJS.ProcessEnv;
  /** Answers of the host's own commands, such as the file dialogs. */
  hostCommands?: Record<string, (args: Record<string, unknown>) => unknown>;
}

export class HarnessHost implements Host {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  /** The commands answered so far, in the order their answers came. */
  answered: Array<{ cmd: string; answer: Answer }> = [];
  private child: ChildProcessWithoutNullStreams;
  private pending = new Map<number, (answer: Answer) => void>();
  private nextId = 1;
  private readyWaiters: Array<(event: Record<string, unknown>) => void> = [];
  private events: Array<Record<string, unknown>> = [];
  private exited: Promise<number | null>;

  constructor(private options: HarnessOptions) {
    this.child = spawn(options.program, options.args, { env: options.env, stdio: ["pipe", "pipe", "pipe"] });
    this.child.stderr.on("data", (chunk: Buffer) => {
      if (process.env.VELQUIN_UI_HARNESS_LOG) process.stderr.write(chunk);
    });
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    const lines = createInterface({ input: this.child.stdout });
    lines.on("line", (line) => this.onLine(line));
  }

  private onLine(line: string): void {
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(line) as Record<string, unknown>;
    } catch {
      return;
    }
    if ("event" in message) {
      this.events.push(message);
      for (const waiter of this.readyWaiters.splice(0)) waiter(message);
      return;
    }
    const settle = typeof message.id === "number" ? this.pending.get(message.id) : undefined;
    if (!settle) return;
    this.pending.delete(message.id as number);
    settle(message.ok === true ? { ok: message.value ?? null } : { err: String(message.error) });
  }

  /** Waits for the harness's start-up event ("ready" once its node answers). */
  async started(): Promise<Record<string, unknown>> {
    if (this.events.length > 0) return this.events[0];
    return new Promise((resolve) => this.readyWaiters.push(resolve));
  }

  async handle(cmd: string, args: Record<string, unknown>): Promise<Answer> {
    this.calls.push({ cmd, args });
    const local = this.options.hostCommands?.[cmd];
    if (local) return { ok: local(args) };
    const id = this.nextId++;
    const answer = await new Promise<Answer>((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
    this.answered.push({ cmd, answer });
    return answer;
  }

  /** Ends the input; the harness answers what is pending, stops its node and exits. */
  async close(): Promise<number | null> {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGTERM"), 20_000);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}
