// Line drawings: the file-type tiles, the copy glyph, the tab icons and the
// settings row icons. Every drawing is stroked in the current text colour.
import type { ReactNode } from "react";

interface LineProps {
  size: number;
  width: number;
  children: ReactNode;
}

function Line({ size, width, children }: LineProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={width}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

// The folded page: an upright page whose upper-right corner is folded over.
const page = (
  <>
    <path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" />
    <path d="M14 2v6h6" />
  </>
);

export type FileKind = "image" | "pdf" | "doc" | "sheet" | "video" | "audio" | "archive" | "code" | "ppt";

const kinds: ReadonlyArray<readonly [FileKind, ReadonlyArray<string>]> = [
  ["image", ["jpg", "jpeg", "png", "gif", "webp", "svg", "bmp", "ico", "tiff"]],
  ["pdf", ["pdf"]],
  ["doc", ["doc", "docx", "rtf", "odt", "txt", "md"]],
  ["sheet", ["xls", "xlsx", "csv", "ods"]],
  ["video", ["mp4", "avi", "mov", "mkv", "wmv", "flv", "webm"]],
  ["audio", ["mp3", "wav", "flac", "aac", "ogg", "m4a", "wma"]],
  ["archive", ["zip", "rar", "7z", "tar", "gz", "bz2", "xz"]],
  [
    "code",
    ["js", "ts", "jsx", "tsx", "py", "rs", "go", "java", "cpp", "c", "html", "css", "json", "xml", "yaml", "toml"],
  ],
  ["ppt", ["ppt", "pptx", "key", "odp"]],
];

export function fileKind(filename: string): FileKind | null {
  const dot = filename.lastIndexOf(".");
  const extension = (dot < 0 ? filename : filename.slice(dot + 1)).toLowerCase();
  for (const [kind, extensions] of kinds) {
    if (extensions.includes(extension)) return kind;
  }
  return null;
}

const drawings: Record<FileKind | "plain", ReactNode> = {
  image: (
    <>
      <rect x="3" y="3" width="18" height="18" rx="3" />
      <circle cx="8.5" cy="8.5" r="1.6" />
      <path d="M3 20l11-10 7 6" />
    </>
  ),
  pdf: (
    <>
      {page}
      <path d="M8 18v-6h2.5a1.5 1.5 0 0 1 0 3H8" />
      <path d="M15 12v6" />
    </>
  ),
  doc: (
    <>
      {page}
      <path d="M8 9h3" />
      <path d="M8 13h8" />
      <path d="M8 17h8" />
    </>
  ),
  sheet: (
    <>
      {page}
      <rect x="8" y="11" width="8" height="7" rx="0.5" />
      <path d="M12 11v7" />
      <path d="M8 14.5h8" />
    </>
  ),
  video: (
    <>
      <rect x="2" y="5" width="20" height="14" rx="2.5" />
      <path d="M10 9l5 3-5 3z" />
    </>
  ),
  audio: (
    <>
      <path d="M9 18V6l11-2v12" />
      <circle cx="6" cy="18" r="3" />
      <circle cx="17" cy="16" r="3" />
    </>
  ),
  archive: (
    <>
      {page}
      <rect x="8" y="10" width="3" height="3" />
      <rect x="13" y="10" width="3" height="3" />
      <rect x="8" y="15" width="3" height="3" />
      <rect x="13" y="15" width="3" height="3" />
    </>
  ),
  code: (
    <>
      <path d="M9 6l-6 6 6 6" />
      <path d="M15 6l6 6-6 6" />
    </>
  ),
  ppt: (
    <>
      <rect x="2" y="3" width="20" height="13" rx="2" />
      <path d="M12 16v4" />
      <path d="M8 21h8" />
    </>
  ),
  plain: page,
};

export function FileTypeIcon({ filename }: { filename: string }) {
  const kind = fileKind(filename);
  const className = kind ? `file-icon file-icon-${kind}` : "file-icon";
  return (
    <span className={className}>
      <Line size={22} width={1.6}>
        {drawings[kind ?? "plain"]}
      </Line>
    </span>
  );
}

export function CopyIcon() {
  return (
    <Line size={14} width={2}>
      <rect x="9" y="9" width="13" height="13" rx="2" />
      <path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" />
    </Line>
  );
}

// Tab icons, 18 by 18.
export function ShareTabIcon() {
  return (
    <Line size={18} width={1.8}>
      <path d="M12 15V3" />
      <path d="M7 8l5-5 5 5" />
      <path d="M4 20h16" />
    </Line>
  );
}

export function DownloadTabIcon() {
  return (
    <Line size={18} width={1.8}>
      <path d="M12 3v12" />
      <path d="M7 10l5 5 5-5" />
      <path d="M4 20h16" />
    </Line>
  );
}

const rays = (
  <>
    <path d="M12 2v2.5" />
    <path d="M12 19.5V22" />
    <path d="M2 12h2.5" />
    <path d="M19.5 12H22" />
    <path d="M4.9 4.9l1.8 1.8" />
    <path d="M17.3 17.3l1.8 1.8" />
    <path d="M4.9 19.1l1.8-1.8" />
    <path d="M17.3 6.7l1.8-1.8" />
  </>
);

export function SettingsTabIcon() {
  return (
    <Line size={18} width={1.8}>
      <circle cx="12" cy="12" r="3" />
      {rays}
    </Line>
  );
}

// Settings row icons, 20 by 20.
export function GlobeIcon() {
  return (
    <Line size={20} width={1.7}>
      <circle cx="12" cy="12" r="10" />
      <path d="M2 12h20" />
      <path d="M12 2a15 15 0 0 1 0 20a15 15 0 0 1 0-20z" />
    </Line>
  );
}

export function SunIcon() {
  return (
    <Line size={20} width={1.7}>
      <circle cx="12" cy="12" r="4" />
      {rays}
    </Line>
  );
}

export function MoonIcon() {
  return (
    <Line size={20} width={1.7}>
      <path d="M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z" />
    </Line>
  );
}

export function WirelessIcon() {
  return (
    <Line size={20} width={1.7}>
      <path d="M2 8.8a15 15 0 0 1 20 0" />
      <path d="M5 12.5a10 10 0 0 1 14 0" />
      <path d="M8.5 16a5 5 0 0 1 7 0" />
      <path d="M12 20h.01" />
    </Line>
  );
}

export function PeerIdIcon() {
  return (
    <Line size={20} width={1.7}>
      <rect x="3" y="3" width="18" height="18" rx="4" />
      <path d="M12 11c-1.2-2.4-4.5-2.6-4.5-.6s3.3 1.6 4.5.6c1.2 1 4.5 1.4 4.5-.6s-3.3-1.8-4.5.6z" />
      <path d="M12 12v5" />
    </Line>
  );
}

export function ActivityIcon() {
  return (
    <Line size={20} width={1.7}>
      <path d="M2 12h6l3 7 3-14 3 7h5" />
    </Line>
  );
}

export function ServerIcon() {
  return (
    <Line size={20} width={1.7}>
      <rect x="3" y="3" width="18" height="7" rx="2" />
      <rect x="3" y="14" width="18" height="7" rx="2" />
      <path d="M7 6.5h.01" />
      <path d="M7 17.5h.01" />
    </Line>
  );
}
