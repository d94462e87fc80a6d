import { useEffect, useRef } from "react";
import type { MutableRefObject, ReactNode } from "react";

export type MenuSetter = (update: string | null | ((current: string | null) => string | null)) => void;

interface DropdownMenuProps {
  id: string;
  /** The accessible name of the "⋯" button, e.g. "Actions for report.pdf". */
  label: string;
  openMenuId: string | null;
  setOpenMenuId: MenuSetter;
  containerRef: MutableRefObject<HTMLElement | null>;
  children?: ReactNode;
}

// A row's "⋯" menu. While open, its wrapper is registered as the open menu
// container, so that a mouse-down anywhere outside it closes the menu.
export function DropdownMenu({ id, label, openMenuId, setOpenMenuId, containerRef, children }: DropdownMenuProps) {
  const wrapper = useRef<HTMLDivElement>(null);
  const open = openMenuId === id;

  useEffect(() => {
    if (!open) return;
    const element = wrapper.current;
    containerRef.current = element;
    return () => {
      if (containerRef.current === element) containerRef.current = null;
    };
  }, [open, containerRef]);

  return (
    <div className="dropdown-wrapper" ref={wrapper}>
      <button
        type="button"
        className="dots-button"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={(event) => {
          event.stopPropagation();
          setOpenMenuId((current) => (current === id ? null : id));
        }}
        onKeyDown={(event) => {
          if (event.key === "Escape" && open) {
            event.stopPropagation();
            setOpenMenuId(null);
          }
        }}
      >
        <span aria-hidden="true">⋯</span>
      </button>
      {open && (
        <div
          className="dropdown-popover"
          role="menu"
          aria-label={label}
          onClick={(event) => event.stopPropagation()}
          onKeyDown={(event) => {
            if (event.key === "Escape") {
              event.stopPropagation();
              setOpenMenuId(null);
            }
          }}
        >
          {children}
        </div>
      )}
    </div>
  );
}

interface DropdownItemProps {
  label: string;
  danger?: boolean;
  disabled?: boolean;
  setOpenMenuId: MenuSetter;
  onSelect: () => void;
}

// One entry of a row menu: closes the menu, then runs its action.
export function DropdownItem({ label, danger, disabled, setOpenMenuId, onSelect }: DropdownItemProps) {
  return (
    <button
      type="button"
      role="menuitem"
      className={danger ? "dropdown-item danger" : "dropdown-item"}
      disabled={disabled}
      onClick={() => {
        setOpenMenuId(null);
        onSelect();
      }}
    >
      {label}
    </button>
  );
}
