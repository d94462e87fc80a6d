import { describe, expect, it } from "vitest";
import {
  baseName,
  displayFileName,
  downloadBytesText,
  errorText,
  formatBytes,
  formatRelativeTime,
  parseShareInfo,
  portFromListenAddr,
  preparingPercent,
  progressText,
  shareInfoText,
  shortPeerId,
  shortenMiddle,
  visibleText,
} from "./format";

// A zone without daylight saving, eight hours ahead of UTC, so that the date
// form shows local time, not UTC.
process.env.TZ = "Asia/Shanghai";

const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [MiB - 1, "1024.0 KB"],
    [MiB, "1.0 MB"],
    [10 * MiB, "10.0 MB"],
    [GiB - 1, "1024.0 MB"],
    [GiB, "1.00 GB"],
    [GiB + 5 * MiB, "1.00 GB"],
    [5 * 1024 * GiB, "5120.00 GB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("formatRelativeTime", () => {
  // 2026-06-15 12:00:00.700 in Shanghai.
  const now = Date.UTC(2026, 5, 15, 4, 0, 0, 700);
  const nowSeconds = Math.floor(now / 1000);

  it.each([
    [59, "en", "just now"],
    [59, "zh", "刚刚"],
    [60, "en", "1m ago"],
    [60, "zh", "1分钟前"],
    [3599, "en", "59m ago"],
    [3600, "en", "1h ago"],
    [3600, "zh", "1小时前"],
    [86399, "en", "23h ago"],
    [86400, "en", "1d ago"],
    [86400, "zh", "1天前"],
    [7 * 86400 - 1, "en", "6d ago"],
    [7 * 86400, "en", "06-08 12:00"],
    [7 * 86400, "zh", "06-08 12:00"],
    [-3600, "en", "just now"],
    [120, "fr", "2m ago"],
  ])("%d seconds ago in %s reads %s", (ago, language, text) => {
    expect(formatRelativeTime(nowSeconds - ago, language, now)).toBe(text);
  });

  it("counts whole seconds from the current milliseconds", () => {
    // 59.999 s is still under a minute; 60.000 s is one.
    expect(formatRelativeTime(nowSeconds - 59, "en", nowSeconds * 1000 + 999)).toBe("just now");
    expect(formatRelativeTime(nowSeconds - 60, "en", nowSeconds * 1000)).toBe("1m ago");
  });

  it("writes the date in the local time zone", () => {
    // 2026-03-01 20:05 UTC is 03-02 04:05 in Shanghai.
    expect(formatRelativeTime(Date.UTC(2026, 2, 1, 20, 5) / 1000, "en", now)).toBe("03-02 04:05");
  });

  it("gives an earlier year's date without the time, even eight days back", () => {
    const newYear = Date.UTC(2026, 0, 3, 4, 0, 0); // 2026-01-03 12:00 local
    const eightDaysBack = newYear / 1000 - 8 * 86400;
    expect(formatRelativeTime(eightDaysBack, "en", newYear)).toBe("2025-12-26");
  });

  it.each([[0], [null], [undefined]])("shows nothing for %s", (time) => {
    expect(formatRelativeTime(time, "en", now)).toBe("");
  });
});

describe("errorText", () => {
  it.each([
    [new Error("boom"), "boom"],
    ["Velquin daemon is not running or not ready yet.", "Velquin daemon is not running or not ready yet."],
    [{ message: "from an object" }, "from an object"],
    [42, "42"],
    [null, "null"],
    [undefined, "undefined"],
    [{}, "[object Object]"],
  ])("%s gives %s", (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe("baseName and displayFileName", () => {
  it.each([
    ["/home/me/report.pdf", "report.pdf"],
    ["C:\\Users\\me\\photo.png", "photo.png"],
    ["/mixed\\dir/last", "last"],
    ["C:\\mixed/dir\\last", "last"],
    ["/ends/with/", "/ends/with/"],
    ["C:\\ends\\", "C:\\ends\\"],
    ["", ""],
    ["bare", "bare"],
  ])("baseName(%j) is %j", (path, name) => {
    expect(baseName(path)).toBe(name);
  });

  it.each([
    ["/dl/0f1e2d3c-report.pdf", "report.pdf"],
    ["/dl/-leading.txt", "-leading.txt"],
    ["/dl/plain.txt", "plain.txt"],
    ["/dl/a-b-c.txt", "b-c.txt"],
    ["/dl/abc-", ""],
    ["/my-folder/file.txt", "file.txt"],
    ["/my-folder/", "folder/"],
  ])("displayFileName(%j) is %j", (path, name) => {
    expect(displayFileName(path)).toBe(name);
  });
});

describe("shortened texts", () => {
  const cid = "0123456789abcdef".repeat(4);

  it.each([
    ["", ""],
    ["a".repeat(24), "a".repeat(24)],
    [cid, "0123456789...6789abcdef"],
  ])("shortenMiddle(%j) is %j", (text, short) => {
    expect(shortenMiddle(text)).toBe(short);
  });

  it("shortens 25 characters to 23", () => {
    const text = "abcdefghijklmnopqrstuvwxy";
    expect(shortenMiddle(text)).toBe("abcdefghij...pqrstuvwxy");
    expect(shortenMiddle(text)).toHaveLength(23);
  });

  it("shows a peer id by its first 16 and last 8 characters", () => {
    const peerId = "12D3KooWAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefgh";
    expect(peerId).toHaveLength(52);
    expect(shortPeerId(peerId)).toBe("12D3KooWAbCdEfGh...abcdefgh");
  });
});

describe("progress", () => {
  it.each([
    [0, "0.0"],
    [100, "100.0"],
    [25, "25.0"],
    [12.25, "12.3"],
    [33.35, "33.4"],
    [99.94, "99.9"],
    [99.95, "100.0"],
    [12.345, "12.3"],
    [66.66666412353516, "66.7"],
    [150, "150.0"],
    [1e-7, "0.0"],
  ])("progress %d reads %s", (percent, text) => {
    expect(progressText(percent)).toBe(text);
  });

  it.each([
    ["downloading", 10 * MiB, 25, "2.5 MB / 10.0 MB"],
    ["completed", 10 * MiB, 100, "10.0 MB"],
    ["paused", 0, 0, "0 B / 0 B"],
    ["downloading", 1000, 0, "0 B / 1000 B"],
    ["verifying", 3, 50, "2 B / 3 B"],
    ["waiting_password", 3 * GiB, 50, "1.50 GB / 3.00 GB"],
  ])("a %s task of %d bytes at %d%% reads %s", (status, size, percent, text) => {
    expect(downloadBytesText(status, size, percent)).toBe(text);
  });

  it.each([
    [1, 8, "13%"],
    [2, 3, "67%"],
    [0, 5, "0%"],
    [7, 40, "18%"],
    [9, 8, "113%"],
  ])("%d of %d prepared chunks read %s", (processed, count, text) => {
    expect(preparingPercent(processed, count)).toBe(text);
  });
});

describe("portFromListenAddr", () => {
  it.each([
    ["/ip4/0.0.0.0/tcp/4311", "4311"],
    ["/ip4/1.2.3.4/udp/4001/quic-v1", null],
    ["/ip6/::/tcp/", null],
    ["/dns4/tcp/tcp/99/ws", "99"],
    ["/ip4/127.0.0.1/tcp/12abc", "12"],
    ["", null],
    [null, null],
  ])("%j gives %j", (addr, port) => {
    expect(portFromListenAddr(addr)).toBe(port);
  });
});

describe("the share info text and its parser", () => {
  const cid = "a".repeat(64);
  const password = "Xy9_kLm2-Qr7sTu4VwZ0aB";

  it("reads back what Copy All writes", () => {
    const text = shareInfoText(cid, password);
    expect(text).toBe(`CID: ${cid}\nPassword: ${password}`);
    expect(parseShareInfo(text)).toEqual({ cid, password });
  });

  it.each([
    ["cid: abc\npassword: pw", "abc", "pw"],
    ["Cid:abc PASSWORD:pw", "abc", "pw"],
    ["myCID: abc", "abc", null],
    ["the text has no label", null, null],
    ["Password: only", null, "only"],
    ["CID:\nPassword: pw", "Password:", "pw"],
    ["CID : abc Password : pw", null, null],
    ["CID:   \n  ", null, null],
    ["CID:   \n\n  value", "value", null],
    ["CID:\u00a0abc\u2028Password:\u3000pw\ufeff", "abc", "pw"],
    ["CID: first then CID: second", "first", null],
    ["CID:  \t", null, null],
    ["x CID: \n", null, null],
    ["", null, null],
  ])("%j gives cid %j and password %j", (text, wantCid, wantPassword) => {
    expect(parseShareInfo(text)).toEqual({ cid: wantCid, password: wantPassword });
  });
});

describe("visibleText", () => {
  it.each([
    ["plain name.txt", "plain name.txt"],
    ["invoice-2024\u202Efdp.sh", "invoice-2024\\u{202E}fdp.sh"],
    ["a\u202Ab\u202Bc\u202Cd\u202De", "a\\u{202A}b\\u{202B}c\\u{202C}d\\u{202D}e"],
    ["\u2066isolated\u2069 \u2067r\u2068", "\\u{2066}isolated\\u{2069} \\u{2067}r\\u{2068}"],
    ["mark\u200E\u200F\u061C", "mark\\u{200E}\\u{200F}\\u{061C}"],
    ["zero\u200Bwidth\u2060join\uFEFF", "zero\\u{200B}width\\u{2060}join\\u{FEFF}"],
    ["tab\tnew\nline\u0000nul\u007Fdel\u0085nel", "tab\\u{0009}new\\u{000A}line\\u{0000}nul\\u{007F}del\\u{0085}nel"],
    ["中文 naïve café ✓ 🙂", "中文 naïve café ✓ 🙂"],
    ["", ""],
  ])("shows %j as %j", (raw, shown) => {
    expect(visibleText(raw)).toBe(shown);
  });
});
