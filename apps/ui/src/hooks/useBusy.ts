// Actions run under a busy label, with the seconds they have run.
import { useCallback, useEffect, useRef, useState } from "react";

const BUSY_TICK_MS = 1000;

export type RunBusy = <T>(
  label: string,
  action: () => Promise<T>,
  followUp?: (result: T) => Promise<void> | void,
) => Promise<T>;

export interface Busy {
  // The label of the latest run still going; null when none runs.
  busyLabel: string | null;
  // Whole seconds since busy began (0 while idle).
  busySeconds: number;
  runBusy: RunBusy;
}

// Runs one action (then its follow-up) under a busy label. Overlapping runs
// are counted: the label of the latest run still going shows, and busy ends
// with the last. A failure goes to `onFailure` and is thrown on.
// Requires: `onFailure` keeps its identity (runBusy follows it).
export function useBusy(onFailure: (failure: unknown) => void): Busy {
  const [busyLabel, setBusyLabel] = useState<string | null>(null);
  const [busySeconds, setBusySeconds] = useState(0);
  const runs = useRef<Array<{ id: number; label: string }>>([]);
  const runCount = useRef(0);

  const runBusy = useCallback(
    async <T,>(label: string, action: () => Promise<T>, followUp?: (result: T) => Promise<void> | void): Promise<T> => {
      const id = ++runCount.current;
      runs.current = [...runs.current, { id, label }];
      setBusyLabel(label);
      try {
        const result = await action();
        if (followUp) await followUp(result);
        return result;
      } catch (failure) {
        onFailure(failure);
        throw failure;
      } finally {
        runs.current = runs.current.filter((run) => run.id !== id);
        const latest = runs.current[runs.current.length - 1];
        setBusyLabel(latest ? latest.label : null);
      }
    },
    [onFailure],
  );

  useEffect(() => {
    if (busyLabel === null) {
      setBusySeconds(0);
      return;
    }
    const timer = setInterval(() => setBusySeconds((seconds) => seconds + 1), BUSY_TICK_MS);
    return () => clearInterval(timer);
  }, [busyLabel]);

  return { busyLabel, busySeconds, runBusy };
}
