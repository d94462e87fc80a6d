import type { ReactNode } from "react";

interface ListPanelProps {
  title: string;
  /** The number of records, shown in the heading's badge; 0 shows `emptyText` instead of rows. */
  count: number;
  /** The add button's tooltip and accessible name. */
  addLabel: string;
  onAdd: () => void;
  emptyText: string;
  /** The rows, one per record, in list order. */
  children: ReactNode;
}

// The panel of a list tab: a heading with the number of records, the add
// button ("+", named by its label) and the list, with a hint while it is empty.
export function ListPanel({ title, count, addLabel, onAdd, emptyText, children }: ListPanelProps) {
  return (
    <div className="tab-content">
      <div className="single-column">
        <article className="panel">
          <div className="panel-header">
            <h2>
              {title} <span className="badge">{count}</span>
            </h2>
            <button type="button" className="fab-button" title={addLabel} aria-label={addLabel} onClick={onAdd}>
              <span aria-hidden="true">+</span>
            </button>
          </div>
          <div className="table-list">
            {count === 0 && <p className="empty-state">{emptyText}</p>}
            {children}
          </div>
        </article>
      </div>
    </div>
  );
}
