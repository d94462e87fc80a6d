// Files dragged onto the window from the host.
import { useEffect, useRef, useState } from "react";
import { subscribeDragDrop } from "../bridge";
import type { DragDropEvent } from "../bridge";
import { holdSubscription } from "./holdSubscription";

export interface DragDropHandlers {
  // The first path of a drop the host could hand over.
  onDrop: (path: string) => void;
  // Why the host could not hand over the dropped files.
  onRefused: (message: string) => void;
}

// Subscribes once for the component's life; the latest handlers are called.
// Returns whether files are being dragged over the window.
export function useDragDrop(handlers: DragDropHandlers): boolean {
  const [dropHover, setDropHover] = useState(false);
  const latest = useRef(handlers);
  latest.current = handlers;

  useEffect(() => {
    const handler = (event: DragDropEvent) => {
      switch (event.type) {
        case "enter":
          setDropHover(true);
          break;
        case "leave":
          setDropHover(false);
          break;
        case "drop": {
          setDropHover(false);
          const paths = Array.isArray(event.paths) ? event.paths : [];
          const first = paths[0];
          if (typeof first !== "string") {
            const refused = Array.isArray(event.refused) ? event.refused : [];
            if (typeof refused[0] === "string") latest.current.onRefused(refused[0]);
            break;
          }
          latest.current.onDrop(first);
          break;
        }
        default:
          break;
      }
    };
    return holdSubscription(subscribeDragDrop(handler));
  }, []);

  return dropHover;
}
