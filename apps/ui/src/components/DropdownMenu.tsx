import { useEffect, useRef } from "react";
import type { MutableRefObject, ReactNode } from "react";

export type MenuSetter = (update: string | null | ((current: string | null) => string | null)) => void;

interface DropdownMenuProps {
  id: string;
  openMenuId: string | null;
  setOpenMenuId: MenuSetter;
  containerRef: MutableRefObject<HTMLElement | null>;
  children?: ReactNode;
}

// A row's "⋯" menu. While open, its wrapper is registered as the open menu
// container, so that a mouse-down anywhere outside it closes the menu.
export function DropdownMenu({ id, openMenuId, setOpenMenuId, containerRef, children }: DropdownMenuProps) {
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
        onClick={(event) => {
          event.stopPropagation();
          setOpenMenuId((current) => (current === id ? null : id));
        }}
      >
        ⋯
      </button>
      {open && (
        <div className="dropdown-popover" onClick={(event) => event.stopPropagation()}>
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
