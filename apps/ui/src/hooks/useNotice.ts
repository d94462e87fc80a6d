// The one notice the interface shows at a time, and its timer.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../format";
import type { Notice, Tone } from "../types";

const NOTICE_MS = 4000;

export interface Notices {
  notice: Notice | null;
  showNotice: (message: string, tone?: Tone) => void;
  // The failure's text, as an error notice.
  showError: (failure: unknown) => void;
  clearNotice: () => void;
}

// A notice goes 4000 ms after it was last set, unless another text has
// replaced it meanwhile. Every function returned keeps its identity.
export function useNotice(): Notices {
  const [notice, setNotice] = useState<Notice | null>(null);

  const showNotice = useCallback((message: string, tone: Tone = "success") => {
    setNotice({ message, tone });
  }, []);

  const showError = useCallback((failure: unknown) => {
    setNotice({ message: errorText(failure), tone: "error" });
  }, []);

  const clearNotice = useCallback(() => setNotice(null), []);

  useEffect(() => {
    if (notice === null) return;
    const message = notice.message;
    const timer = setTimeout(() => {
      setNotice((current) => (current !== null && current.message === message ? null : current));
    }, NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  return { notice, showNotice, showError, clearNotice };
}
