import type { ReactNode } from "react";

// One label and value line of a details dialog.
export function DetailField({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="detail-field">
      <span className="detail-label">{label}</span>
      {children}
    </div>
  );
}

// A share's or a download's status word as a coloured pill.
export function StatusPill({ status, text }: { status: string; text?: string }) {
  return <span className={`status-pill status-${status}`}>{text ?? status}</span>;
}
