// A scripted desktop host for component tests: answers commands through
// handlers, records every call, and delivers drag-and-drop events.
import type { DragDropEvent } from "../bridge";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class ScriptedHost {
  calls: Call[] = [];
  handlers: Record<string, Handler> = {};
  private dragHandlers = new Set<(event: DragDropEvent) => void>();

  constructor(handlers: Record<string, Handler> = {}) {
    this.handlers = { ...handlers };
  }

  install(): void {
    window.velquin = {
      invoke: (cmd, args = {}) => {
        this.calls.push({ cmd, args });
        const handler = this.handlers[cmd];
        if (!handler) return Promise.reject(`no handler for ${cmd}`);
        try {
          return Promise.resolve(handler(args));
        } catch (failure) {
          return Promise.reject(failure);
        }
      },
      onDragDrop: (handler) => {
        this.dragHandlers.add(handler);
        return () => {
          this.dragHandlers.delete(handler);
        };
      },
    };
  }

  drag(event: DragDropEvent): void {
    for (const handler of this.dragHandlers) handler(event);
  }

  get subscribers(): number {
    return this.dragHandlers.size;
  }

  count(cmd: string): number {
    return this.calls.filter((call) => call.cmd === cmd).length;
  }

  argsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }
}
