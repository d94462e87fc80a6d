// The interface's only way to the host: `window.velquin.invoke(cmd, args)`
// runs a named command (the desktop's own commands and the window host's
// allowed host commands) and yields its result value or rejects with its
// failure text; `window.velquin.onDragDrop(handler)` subscribes to the file
// drag-and-drop events of the window and yields a function that releases the
// subscription (directly or through a promise); `onNodeStopped(handler)`
// likewise for the end of the desktop's node service.
//
// A dragged file whose name the host cannot hand over as text is not in
// `paths`; `refused` then carries one message per such file.
export type DragDropEvent = {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
  refused?: string[];
};

// The node service child has ended; `message` says so for the user.
export interface NodeStoppedEvent {
  status: string;
  message: string;
}

export type Unsubscribe = () => void;

export interface VelquinBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  onDragDrop(handler: (event: DragDropEvent) => void): Unsubscribe | Promise<Unsubscribe>;
  onNodeStopped?(handler: (event: NodeStoppedEvent) => void): Unsubscribe | Promise<Unsubscribe>;
}

declare global {
  interface Window {
    velquin?: VelquinBridge;
  }
}

// Host commands of the window host's native dialogs.
export const HOST_DIALOG_OPEN = "dialog_open";
export const HOST_DIALOG_SAVE = "dialog_save";

function bridge(): VelquinBridge {
  const host = window.velquin;
  if (!host) throw new Error("the desktop bridge is not available");
  return host;
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (failure) {
    return Promise.reject(failure);
  }
}

// The native file-open dialog for one file: a path, or null when cancelled.
export async function openFileDialog(): Promise<string | null> {
  const answer = await invoke<unknown>(HOST_DIALOG_OPEN, { multiple: false, directory: false });
  return typeof answer === "string" ? answer : null;
}

// The native file-save dialog: the chosen path, or null when cancelled.
export async function saveFileDialog(defaultPath: string): Promise<string | null> {
  const answer = await invoke<unknown>(HOST_DIALOG_SAVE, { defaultPath });
  return typeof answer === "string" ? answer : null;
}

export async function subscribeDragDrop(handler: (event: DragDropEvent) => void): Promise<Unsubscribe> {
  return await bridge().onDragDrop(handler);
}

// Subscribes when the host reports its node service's end; a host without
// such reports gives a subscription that does nothing.
export async function subscribeNodeStopped(handler: (event: NodeStoppedEvent) => void): Promise<Unsubscribe> {
  const host = bridge();
  if (!host.onNodeStopped) return () => {};
  return await host.onNodeStopped(handler);
}

export function writeClipboard(text: string): Promise<void> {
  if (!navigator.clipboard) return Promise.reject(new Error("the clipboard is not available"));
  return navigator.clipboard.writeText(text);
}
