// Pure helpers that turn record values into the texts the screens show.
// None of them keeps state or fails.

export function formatBytes(bytes: number): string {
  const KB = 1024;
  const MB = KB * 1024;
  const GB = MB * 1024;
  // Divisions by powers of two are exact, so toFixed rounds the true quotient.
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  if (bytes < GB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${(bytes / GB).toFixed(2)} GB`;
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : `${n}`;
}

export function formatRelativeTime(time: number | null | undefined, language: string, nowMs: number = Date.now()): string {
  if (time === null || time === undefined || time === 0) return "";
  const elapsed = Math.floor((nowMs - time * 1000) / 1000);
  const zh = language === "zh";
  if (elapsed < 60) return zh ? "刚刚" : "just now";
  if (elapsed < 3600) return `${Math.floor(elapsed / 60)}${zh ? "分钟前" : "m ago"}`;
  if (elapsed < 86400) return `${Math.floor(elapsed / 3600)}${zh ? "小时前" : "h ago"}`;
  if (elapsed < 7 * 86400) return `${Math.floor(elapsed / 86400)}${zh ? "天前" : "d ago"}`;
  const date = new Date(time * 1000);
  const now = new Date(nowMs);
  if (date.getFullYear() === now.getFullYear()) {
    return `${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} ${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
  }
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

// The web view's default local date-and-time text of a Unix time in seconds.
export function formatLocalDateTime(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString();
}

export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (
    typeof failure === "object" &&
    failure !== null &&
    "message" in failure &&
    typeof (failure as { message: unknown }).message === "string"
  ) {
    return (failure as { message: string }).message;
  }
  try {
    return String(failure);
  } catch {
    return Object.prototype.toString.call(failure);
  }
}

// Characters that change how the text around them shows without showing
// themselves: bidirectional embeddings, overrides, isolates and marks,
// zero-width characters, and the C0 and C1 controls.
const HIDDEN_CHARACTERS =
  /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]/g;

// A name from a peer or the file system as it may be shown: each hidden
// character is written out as \u{XXXX}, so that "invoice\u202Efdp.sh" cannot
// pass for "invoicehs.pdf".
export function visibleText(text: string): string {
  return text.replace(HIDDEN_CHARACTERS, (c) => `\\u{${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}}`);
}

export function baseName(path: string): string {
  const pieces = path.replace(/\\/g, "/").split("/");
  const last = pieces[pieces.length - 1];
  return last === "" ? path : last;
}

export function displayFileName(path: string): string {
  const name = baseName(path);
  const hyphen = name.indexOf("-");
  if (hyphen > 0) return name.slice(hyphen + 1);
  return name;
}

export function shortenMiddle(text: string): string {
  const chars = Array.from(text);
  if (chars.length <= 24) return text;
  return `${chars.slice(0, 10).join("")}...${chars.slice(-10).join("")}`;
}

// Rounds a number written in decimal to `digits` places, an exact half
// upwards. The number's shortest decimal text is rounded, not its binary
// value, so 33.35 as it stands in a record gives 33.4.
export function toFixedHalfUp(value: number, digits: number): string {
  if (!Number.isFinite(value)) return String(value);
  const negative = value < 0;
  const text = String(Math.abs(value));
  if (/e/i.test(text)) {
    const fixed = Math.abs(value).toFixed(digits);
    return negative && Number(fixed) !== 0 ? `-${fixed}` : fixed;
  }
  const [whole, fraction = ""] = text.split(".");
  const padded = (fraction + "0".repeat(digits + 1)).slice(0, digits + 1);
  let kept = BigInt(whole + padded.slice(0, digits));
  if (padded.charCodeAt(digits) >= "5".charCodeAt(0)) kept += 1n;
  let out = kept.toString().padStart(digits + 1, "0");
  if (digits > 0) out = `${out.slice(0, -digits)}.${out.slice(-digits)}`;
  return negative && kept !== 0n ? `-${out}` : out;
}

// A download's progress: the nearest tenth, with one digit after the point.
export function progressText(percent: number): string {
  return toFixedHalfUp(percent, 1);
}

// The second figure of a download's stats line.
export function downloadBytesText(status: string, fileSize: number, percent: number): string {
  if (status === "completed") return formatBytes(fileSize);
  const done = Math.round((fileSize * percent) / 100);
  return `${formatBytes(done)} / ${formatBytes(fileSize)}`;
}

// The progress of a share being prepared, as a whole percentage (halves up).
export function preparingPercent(processed: number, chunkCount: number): string {
  return `${Math.round((processed * 100) / chunkCount)}%`;
}

// The first 16 characters of a peer id, "..." and its last 8.
export function shortPeerId(peerId: string): string {
  return `${peerId.slice(0, 16)}...${peerId.slice(-8)}`;
}

// The port of a multiaddress's first "/tcp/" part followed by digits.
export function portFromListenAddr(listenAddr: string | null | undefined): string | null {
  if (typeof listenAddr !== "string") return null;
  const match = /\/tcp\/([0-9]+)/.exec(listenAddr);
  return match ? match[1] : null;
}

// Picks a share's identifier and password out of a text such as the one that
// the Share Created dialog copies ("CID: …\nPassword: …"). Either may be
// missing. JavaScript's \s is the set of white space the interface trims.
export function parseShareInfo(text: string): { cid: string | null; password: string | null } {
  const cid = /cid:\s*(\S+)/i.exec(text);
  const password = /password:\s*(\S+)/i.exec(text);
  return { cid: cid ? cid[1] : null, password: password ? password[1] : null };
}

// The share info text that the Share Created dialog's Copy All writes.
export function shareInfoText(cid: string, password: string): string {
  return `CID: ${cid}\nPassword: ${password}`;
}
