// What the interface knows of the node: its shares, downloads and status,
// and the two settings it stores there (language, theme). Read together by
// refreshAll, read again every 2 s while something changes on its own, and
// cleared with the reason when the host reports the node service's end.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, subscribeNodeStopped } from "../bridge";
import type { NodeStoppedEvent } from "../bridge";
import { errorText } from "../format";
import { isLanguage } from "../i18n";
import type { Language } from "../i18n";
import type { DaemonStatusResponse, DownloadTaskSummary, SettingsProxy, ShareSummary, Theme } from "../types";
import { holdSubscription } from "./holdSubscription";

const POLL_MS = 2000;

function isTheme(value: unknown): value is Theme {
  return value === "dark" || value === "light";
}

function needsPolling(shares: ShareSummary[], downloads: DownloadTaskSummary[]): boolean {
  return (
    downloads.some((task) => task.status === "downloading" || task.status === "verifying") ||
    shares.some((share) => share.status === "preparing")
  );
}

// A settings choice sent to the node: while it is on its way, and for the
// refreshes started before it was answered, the stored value that a refresh
// reads may be the one from before the choice.
interface SettingsFence {
  inFlight: number;
  fence: number;
}

export interface NodeSnapshot {
  shares: ShareSummary[];
  downloads: DownloadTaskSummary[];
  nodeStatus: DaemonStatusResponse | null;
  // Why the node service does not answer, once a refresh or the host said so.
  nodeFailure: string | null;
  language: Language;
  theme: Theme;
  refreshAll: () => Promise<void>;
  // A refresh `ms` from now; dropped when the interface goes first.
  refreshLater: (ms: number) => void;
  // Shows the choice at once and stores it on the node.
  chooseLanguage: (value: Language) => void;
  chooseTheme: (value: Theme) => void;
}

// The first refresh runs when the component mounts. Every function returned
// keeps its identity.
export function useNodeSnapshot(): NodeSnapshot {
  const [language, setLanguage] = useState<Language>("en");
  const [theme, setTheme] = useState<Theme>("dark");
  const [shares, setShares] = useState<ShareSummary[]>([]);
  const [downloads, setDownloads] = useState<DownloadTaskSummary[]>([]);
  const [nodeStatus, setNodeStatus] = useState<DaemonStatusResponse | null>(null);
  const [nodeFailure, setNodeFailure] = useState<string | null>(null);

  const refreshStarted = useRef(0);
  const refreshApplied = useRef(0);
  const languageFence = useRef<SettingsFence>({ inFlight: 0, fence: 0 });
  const themeFence = useRef<SettingsFence>({ inFlight: 0, fence: 0 });
  const laterRefreshes = useRef(new Set<ReturnType<typeof setTimeout>>());

  // Reads shares, downloads, the node status and the settings together and
  // applies them in one update. A failure of any but the settings leaves
  // everything as it was, silently. A refresh that completes after a later
  // one has been applied is dropped.
  // A node status that cannot be read shows as not connected, with the reason.
  const refreshAll = useCallback(async (): Promise<void> => {
    const sequence = ++refreshStarted.current;
    const settings = invoke<SettingsProxy>("get_settings").catch(() => null);
    const statusAnswer = invoke<unknown>("daemon_status");
    let answers: [unknown, unknown, unknown, SettingsProxy | null];
    try {
      answers = await Promise.all([invoke<unknown>("list_shares"), invoke<unknown>("list_downloads"), statusAnswer, settings]);
    } catch {
      try {
        await statusAnswer;
      } catch (failure) {
        if (sequence >= refreshApplied.current) {
          refreshApplied.current = sequence;
          setNodeStatus(null);
          setNodeFailure(errorText(failure));
        }
      }
      return;
    }
    const [shareList, downloadList, status, stored] = answers;
    if (!Array.isArray(shareList) || !Array.isArray(downloadList)) return;
    if (typeof status !== "object" || status === null) return;
    if (sequence < refreshApplied.current) return;
    refreshApplied.current = sequence;
    setShares(shareList as ShareSummary[]);
    setDownloads(downloadList as DownloadTaskSummary[]);
    setNodeStatus(status as DaemonStatusResponse);
    setNodeFailure(null);
    if (stored !== null && typeof stored === "object") {
      const settled = (fence: SettingsFence) => fence.inFlight === 0 && sequence > fence.fence;
      if (isLanguage(stored.language) && settled(languageFence.current)) setLanguage(stored.language);
      if (isTheme(stored.theme) && settled(themeFence.current)) setTheme(stored.theme);
    }
  }, []);

  const refreshLater = useCallback(
    (ms: number) => {
      const timer = setTimeout(() => {
        laterRefreshes.current.delete(timer);
        void refreshAll();
      }, ms);
      laterRefreshes.current.add(timer);
    },
    [refreshAll],
  );

  // The first refresh. Refreshes still scheduled when the interface goes are dropped.
  useEffect(() => {
    void refreshAll();
    const scheduled = laterRefreshes.current;
    return () => {
      for (const timer of scheduled) clearTimeout(timer);
      scheduled.clear();
    };
  }, [refreshAll]);

  // The host reports the end of its node service.
  useEffect(
    () =>
      holdSubscription(
        subscribeNodeStopped((event: NodeStoppedEvent) => {
          setNodeStatus(null);
          setNodeFailure(typeof event?.message === "string" ? event.message : "The Velquin daemon has stopped.");
        }),
      ),
    [],
  );

  // Polling while a share is being prepared or a download runs or verifies.
  useEffect(() => {
    if (!needsPolling(shares, downloads)) return;
    const timer = setInterval(() => void refreshAll(), POLL_MS);
    return () => clearInterval(timer);
  }, [shares, downloads, refreshAll]);

  const storeSetting = useCallback((fence: SettingsFence, args: Record<string, unknown>) => {
    fence.inFlight += 1;
    invoke<unknown>("update_settings", args)
      .catch(() => {})
      .finally(() => {
        fence.inFlight -= 1;
        fence.fence = refreshStarted.current;
      });
  }, []);

  const chooseLanguage = useCallback(
    (value: Language) => {
      setLanguage(value);
      storeSetting(languageFence.current, { language: value });
    },
    [storeSetting],
  );

  const chooseTheme = useCallback(
    (value: Theme) => {
      setTheme(value);
      storeSetting(themeFence.current, { theme: value });
    },
    [storeSetting],
  );

  return {
    shares,
    downloads,
    nodeStatus,
    nodeFailure,
    language,
    theme,
    refreshAll,
    refreshLater,
    chooseLanguage,
    chooseTheme,
  };
}
