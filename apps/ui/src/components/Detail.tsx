import type { ReactNode } from "react";
import { Modal } from "./Modal";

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

interface DetailsDialogProps<T, Id> {
  title: string;
  closeLabel: string;
  records: readonly T[];
  /** The chosen record's id; the dialog is shown while it is not null. */
  id: Id | null;
  idOf: (record: T) => Id;
  /** Run by the close button; clears the chosen id. */
  onClose: () => void;
  /** The `DetailField` rows of the record. */
  children: (record: T) => ReactNode;
}

// The details dialog of one record of a list. The record is looked up at
// every render, so its fields follow each refresh; once it has left the list
// the body is empty under the title and the close button.
export function DetailsDialog<T, Id>({
  title,
  closeLabel,
  records,
  id,
  idOf,
  onClose,
  children,
}: DetailsDialogProps<T, Id>) {
  const record = id === null ? undefined : records.find((r) => idOf(r) === id);
  return (
    <Modal open={id !== null} onClose={onClose} title={title} closeLabel={closeLabel}>
      {record !== undefined && <div className="share-detail">{children(record)}</div>}
    </Modal>
  );
}
