// The root component: every piece of interface state, the shared actions
// (refresh, busy runs, notices, copying), the timers, the drag-and-drop
// subscription and the frame of the screen.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ReactElement } from "react";
import { invoke, openFileDialog, saveFileDialog, subscribeDragDrop, subscribeNodeStopped, writeClipboard } from "./bridge";
import type { DragDropEvent, NodeStoppedEvent, Unsubscribe } from "./bridge";
import type { MenuSetter } from "./components/DropdownMenu";
import { baseName, errorText, parseShareInfo, visibleText } from "./format";
import { isLanguage, translate } from "./i18n";
import type { Language } from "./i18n";
import { DownloadTabIcon, SettingsTabIcon, ShareTabIcon } from "./icons";
import { darkLogo, lightLogo } from "./logos";
import type { UiModel } from "./model";
import { DownloadDetailsDialog, DownloadTab, NewDownloadDialog } from "./tabs/DownloadTab";
import { SettingsTab } from "./tabs/SettingsTab";
import { CreateShareDialog, ShareCreatedDialog, ShareDetailsDialog, ShareTab } from "./tabs/ShareTab";
import type {
  CreatedShare,
  DaemonStatusResponse,
  DownloadTaskSummary,
  Notice,
  SettingsProxy,
  ShareDownloader,
  ShareSummary,
  StartDownloadResponseProxy,
  Tab,
  Theme,
  Tone,
} from "./types";

const NOTICE_MS = 4000;
const POLL_MS = 2000;
const BUSY_TICK_MS = 1000;
const BUSY_COUNTDOWN_SECONDS = 30;
const CREATE_REFRESH_DELAY_MS = 500;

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

// Holds a host subscription for an effect's life: the returned clean-up
// releases it, also when the host answers only after the effect has ended.
function holdSubscription(subscribed: Promise<Unsubscribe>): () => void {
  let release: Unsubscribe | null = null;
  let gone = false;
  subscribed.then(
    (unsubscribe) => {
      if (gone) unsubscribe();
      else release = unsubscribe;
    },
    () => {},
  );
  return () => {
    gone = true;
    if (release) release();
  };
}

export function App() {
  const [activeTab, setActiveTab] = useState<Tab>("share");
  const [language, setLanguage] = useState<Language>("en");
  const [theme, setTheme] = useState<Theme>("dark");
  const [shares, setShares] = useState<ShareSummary[]>([]);
  const [downloads, setDownloads] = useState<DownloadTaskSummary[]>([]);
  const [nodeStatus, setNodeStatus] = useState<DaemonStatusResponse | null>(null);
  // Why the node service does not answer, once a refresh or the host said so.
  const [nodeFailure, setNodeFailure] = useState<string | null>(null);
  const [createError, setCreateError] = useState<string | null>(null);
  const [createdShare, setCreatedShare] = useState<CreatedShare | null>(null);
  const [shareSourcePath, setShareSourcePath] = useState("");
  const [createDialogOpen, setCreateDialogOpen] = useState(false);
  const [detailShareId, setDetailShareId] = useState<string | null>(null);
  const [detailDownloaders, setDetailDownloaders] = useState<ShareDownloader[]>([]);
  const [downloadCidInput, setDownloadCidInput] = useState("");
  const [downloadPasswordInput, setDownloadPasswordInput] = useState("");
  const [passwordShown, setPasswordShown] = useState(false);
  const [newDownloadDialogOpen, setNewDownloadDialogOpen] = useState(false);
  const [detailTaskId, setDetailTaskId] = useState<number | null>(null);
  const [busyLabel, setBusyLabel] = useState<string | null>(null);
  const [busySeconds, setBusySeconds] = useState(0);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [openMenuId, setOpenMenuIdState] = useState<string | null>(null);
  const [dropHover, setDropHover] = useState(false);
  const [dropCount, setDropCount] = useState(0);

  const openMenuContainer = useRef<HTMLElement | null>(null);
  const pendingDropPath = useRef<string | null>(null);
  const refreshStarted = useRef(0);
  const refreshApplied = useRef(0);
  const busyRuns = useRef<Array<{ id: number; label: string }>>([]);
  const busyRunCount = useRef(0);
  const detailOpening = useRef(0);
  const languageFence = useRef<SettingsFence>({ inFlight: 0, fence: 0 });
  const themeFence = useRef<SettingsFence>({ inFlight: 0, fence: 0 });
  const laterRefreshes = useRef(new Set<ReturnType<typeof setTimeout>>());

  const setOpenMenuId: MenuSetter = setOpenMenuIdState;
  const busy = busyLabel !== null;
  const t = useCallback((key: string) => translate(key, language), [language]);

  const showNotice = useCallback((message: string, tone: Tone = "success") => {
    setNotice({ message, tone });
  }, []);

  const showError = useCallback((failure: unknown) => {
    setNotice({ message: errorText(failure), tone: "error" });
  }, []);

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

  // Runs one action under a busy label. Overlapping runs are counted: the
  // label of the latest run still going shows, and busy ends with the last.
  const runBusy = useCallback(
    async <T,>(label: string, action: () => Promise<T>, followUp?: (result: T) => Promise<void> | void): Promise<T> => {
      const id = ++busyRunCount.current;
      busyRuns.current = [...busyRuns.current, { id, label }];
      setBusyLabel(label);
      try {
        const result = await action();
        if (followUp) await followUp(result);
        return result;
      } catch (failure) {
        setNotice({ message: errorText(failure), tone: "error" });
        // A failure may leave the node changed (an action that timed out
        // may still complete) or show that it went away: read it again.
        void refreshAll();
        throw failure;
      } finally {
        busyRuns.current = busyRuns.current.filter((run) => run.id !== id);
        const latest = busyRuns.current[busyRuns.current.length - 1];
        setBusyLabel(latest ? latest.label : null);
      }
    },
    [refreshAll],
  );

  const copyText = useCallback(
    (text: string, message = "Copied.") => {
      writeClipboard(text).then(
        () => showNotice(message, "info"),
        (failure) => showError(failure),
      );
    },
    [showNotice, showError],
  );

  // Start: the first refresh, the theme attribute, the drag-and-drop
  // subscription. Refreshes still scheduled when the interface goes are dropped.
  useEffect(() => {
    void refreshAll();
    const scheduled = laterRefreshes.current;
    return () => {
      for (const timer of scheduled) clearTimeout(timer);
      scheduled.clear();
    };
  }, [refreshAll]);

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
  }, [theme]);

  // The page's language, for screen readers and the browser's text handling.
  useEffect(() => {
    document.documentElement.lang = language === "zh" ? "zh-CN" : "en";
  }, [language]);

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
            // Files the host could not hand over: say why.
            const refused = Array.isArray(event.refused) ? event.refused : [];
            if (typeof refused[0] === "string") setNotice({ message: refused[0], tone: "error" });
            break;
          }
          pendingDropPath.current = first;
          setShareSourcePath(first);
          setCreateDialogOpen(true);
          setActiveTab("share");
          setDropCount((count) => count + 1);
          break;
        }
        default:
          break;
      }
    };
    return holdSubscription(subscribeDragDrop(handler));
  }, []);

  // Notice timer: a notice goes 4000 ms after it was last set, unless another
  // text has replaced it meanwhile.
  useEffect(() => {
    if (notice === null) return;
    const message = notice.message;
    const timer = setTimeout(() => {
      setNotice((current) => (current !== null && current.message === message ? null : current));
    }, NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  // Polling while a share is being prepared or a download runs or verifies.
  useEffect(() => {
    if (!needsPolling(shares, downloads)) return;
    const timer = setInterval(() => void refreshAll(), POLL_MS);
    return () => clearInterval(timer);
  }, [shares, downloads, refreshAll]);

  // Busy ticker.
  useEffect(() => {
    if (busyLabel === null) {
      setBusySeconds(0);
      return;
    }
    const timer = setInterval(() => setBusySeconds((seconds) => seconds + 1), BUSY_TICK_MS);
    return () => clearInterval(timer);
  }, [busyLabel]);

  // A mouse-down outside the open row menu closes it.
  useEffect(() => {
    if (openMenuId === null) return;
    const listener = (event: MouseEvent) => {
      const container = openMenuContainer.current;
      if (container && event.target instanceof Node && !container.contains(event.target)) {
        setOpenMenuIdState(null);
      }
    };
    document.addEventListener("mousedown", listener);
    return () => document.removeEventListener("mousedown", listener);
  }, [openMenuId]);

  // --- Share actions -------------------------------------------------------

  // A failure opens the dialog again with the path as it was and the reason.
  const startShareCreation = useCallback(
    async (path: string) => {
      setCreateDialogOpen(false);
      setCreateError(null);
      setShareSourcePath("");
      const timer = setTimeout(() => {
        laterRefreshes.current.delete(timer);
        void refreshAll();
      }, CREATE_REFRESH_DELAY_MS);
      laterRefreshes.current.add(timer);
      try {
        await runBusy(
          "Creating share...",
          () => invoke<CreatedShare>("create_share", { path }),
          async (created) => {
            setCreatedShare(created);
            await refreshAll();
            showNotice("Share created successfully.", "success");
          },
        );
      } catch (failure) {
        setShareSourcePath(path);
        setCreateError(errorText(failure));
        setCreateDialogOpen(true);
      }
    },
    [refreshAll, runBusy, showNotice],
  );

  // Drop hand-off: once the dropped path is in the Create Share dialog, start.
  useEffect(() => {
    const pending = pendingDropPath.current;
    if (createDialogOpen && pending !== null && shareSourcePath === pending) {
      pendingDropPath.current = null;
      void startShareCreation(shareSourcePath);
    }
  }, [createDialogOpen, shareSourcePath, dropCount, startShareCreation]);

  const browseSourceFile = useCallback(async () => {
    try {
      const path = await openFileDialog();
      if (path !== null) setShareSourcePath(path);
    } catch (failure) {
      showError(failure);
    }
  }, [showError]);

  const shareAction = useCallback(
    async (command: string, label: string, success: string, shareId: string) => {
      try {
        await runBusy(
          label,
          () => invoke<unknown>(command, { shareId }),
          async () => {
            await refreshAll();
            showNotice(success, "success");
          },
        );
      } catch {
        // runBusy has shown the failure.
      }
    },
    [refreshAll, runBusy, showNotice],
  );

  const revokeShare = useCallback(
    (shareId: string) => shareAction("revoke_share", "Revoking...", "Share revoked.", shareId),
    [shareAction],
  );
  const reactivateShare = useCallback(
    (shareId: string) => shareAction("reactivate_share", "Reactivating...", "Share reactivated.", shareId),
    [shareAction],
  );
  const deleteShare = useCallback(
    (shareId: string) => shareAction("delete_share", "Deleting...", "Share deleted.", shareId),
    [shareAction],
  );

  // Opens a share's details and loads its downloaders; the list starts empty
  // and only the answer for the latest opening is shown.
  const openShareDetails = useCallback(async (shareId: string) => {
    const opening = ++detailOpening.current;
    setDetailShareId(shareId);
    setDetailDownloaders([]);
    let downloaders: ShareDownloader[] = [];
    try {
      const answer = await invoke<unknown>("list_share_downloaders", { shareId });
      if (Array.isArray(answer)) downloaders = answer as ShareDownloader[];
    } catch {
      downloaders = [];
    }
    if (opening === detailOpening.current) setDetailDownloaders(downloaders);
  }, []);

  // --- Download actions ----------------------------------------------------

  const startDownload = useCallback(async () => {
    const cid = downloadCidInput.trim();
    const password = downloadPasswordInput.trim();
    try {
      await runBusy(
        "Starting download...",
        () => invoke<StartDownloadResponseProxy>("start_download", { cid, password }),
        async (started) => {
          setDownloadCidInput("");
          setDownloadPasswordInput("");
          await refreshAll();
          if (started.status === "already_downloading") {
            showNotice("Already downloading this file.", "info");
          } else {
            showNotice(`Download started — task #${started.task_id}`, "success");
            setActiveTab("download");
          }
        },
      );
    } catch {
      // runBusy has shown the failure.
    }
    setNewDownloadDialogOpen(false);
  }, [downloadCidInput, downloadPasswordInput, refreshAll, runBusy, showNotice]);

  const pasteDownloadInfo = useCallback(async () => {
    let text: unknown;
    try {
      text = await invoke<unknown>("read_clipboard");
    } catch {
      return;
    }
    if (typeof text !== "string") return;
    const found = parseShareInfo(text);
    if (found.cid === null && found.password === null) {
      setDownloadCidInput(text.trim());
      return;
    }
    if (found.cid !== null) setDownloadCidInput(found.cid);
    if (found.password !== null) setDownloadPasswordInput(found.password);
  }, []);

  const saveDownloadAs = useCallback(
    async (task: DownloadTaskSummary) => {
      let destination: string | null;
      try {
        destination = await saveFileDialog(baseName(task.final_file_path));
      } catch (failure) {
        showError(failure);
        return;
      }
      if (destination === null) return;
      const chosen = destination;
      try {
        await runBusy(
          "Saving file...",
          () => invoke<unknown>("save_download_as", { taskId: task.task_id, destination: chosen }),
          () => showNotice(`File saved to ${visibleText(baseName(chosen))}.`, "success"),
        );
      } catch {
        // runBusy has shown the failure.
      }
    },
    [runBusy, showError, showNotice],
  );

  const deleteDownload = useCallback(
    async (task: DownloadTaskSummary) => {
      try {
        await runBusy(
          "Deleting download...",
          () => invoke<unknown>("delete_download", { taskId: task.task_id }),
          async () => {
            await refreshAll();
            showNotice("Download deleted.", "success");
          },
        );
      } catch {
        // runBusy has shown the failure.
      }
    },
    [refreshAll, runBusy, showNotice],
  );

  const openDownloadedFile = useCallback(
    async (task: DownloadTaskSummary) => {
      try {
        await invoke<unknown>("open_file", { path: task.final_file_path });
      } catch (failure) {
        showError(failure);
      }
    },
    [showError],
  );

  const showDownloadInFolder = useCallback(async (task: DownloadTaskSummary) => {
    try {
      await invoke<unknown>("show_in_folder", { path: task.final_file_path });
    } catch {
      // Nothing to show.
    }
  }, []);

  const openDownloadDetails = useCallback((taskId: number) => setDetailTaskId(taskId), []);

  // --- Settings ------------------------------------------------------------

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
      setOpenMenuIdState(null);
      storeSetting(languageFence.current, { language: value });
    },
    [storeSetting],
  );

  const chooseTheme = useCallback(
    (value: Theme) => {
      setTheme(value);
      setOpenMenuIdState(null);
      storeSetting(themeFence.current, { theme: value });
    },
    [storeSetting],
  );

  const ui: UiModel = {
    activeTab,
    setActiveTab,
    language,
    theme,
    shares,
    downloads,
    nodeStatus,
    nodeFailure,
    createError,
    setCreateError,
    createdShare,
    setCreatedShare,
    shareSourcePath,
    setShareSourcePath,
    createDialogOpen,
    setCreateDialogOpen,
    detailShareId,
    setDetailShareId,
    detailDownloaders,
    downloadCidInput,
    setDownloadCidInput,
    downloadPasswordInput,
    setDownloadPasswordInput,
    passwordShown,
    setPasswordShown,
    newDownloadDialogOpen,
    setNewDownloadDialogOpen,
    detailTaskId,
    setDetailTaskId,
    busy,
    notice,
    openMenuId,
    setOpenMenuId,
    openMenuContainer,
    t,
    showNotice,
    copyText,
    startShareCreation,
    browseSourceFile,
    revokeShare,
    reactivateShare,
    deleteShare,
    openShareDetails,
    startDownload,
    pasteDownloadInfo,
    saveDownloadAs,
    deleteDownload,
    openDownloadedFile,
    showDownloadInFolder,
    openDownloadDetails,
    chooseLanguage,
    chooseTheme,
  };

  const tabs: ReadonlyArray<{ tab: Tab; key: string; icon: ReactElement }> = [
    { tab: "share", key: "tab.share", icon: <ShareTabIcon /> },
    { tab: "download", key: "tab.download", icon: <DownloadTabIcon /> },
    { tab: "settings", key: "tab.settings", icon: <SettingsTabIcon /> },
  ];
  const remaining = Math.max(0, BUSY_COUNTDOWN_SECONDS - busySeconds);

  return (
    <main className="app-shell">
      <aside className="sidebar">
        <div className="sidebar-brand">
          <img className="brand-icon" src={theme === "light" ? lightLogo : darkLogo} alt="Velquin" width="28" height="28" />
          <span className="brand-name">Velquin</span>
        </div>
        <nav className="sidebar-nav">
          {tabs.map(({ tab, key, icon }) => (
            <button
              key={tab}
              type="button"
              className={activeTab === tab ? "nav-item active" : "nav-item"}
              aria-current={activeTab === tab ? "page" : undefined}
              onClick={() => setActiveTab(tab)}
            >
              <span className="nav-icon">{icon}</span>
              {t(key)}
            </button>
          ))}
        </nav>
      </aside>
      <div className="main-area">
        {busyLabel !== null && (
          <div className="toast info-toast toast-persistent" role="status">
            {`${busyLabel} (${remaining}s)`}
          </div>
        )}
        {dropHover && (
          <div className="drop-overlay">
            <div className="drop-overlay-content">
              <div className="drop-icon">↓</div>
              <p className="drop-text">{t("drop.text")}</p>
            </div>
          </div>
        )}
        {activeTab === "share" && <ShareTab ui={ui} />}
        <ShareDetailsDialog ui={ui} />
        <CreateShareDialog ui={ui} />
        <ShareCreatedDialog ui={ui} />
        {activeTab === "download" && <DownloadTab ui={ui} />}
        <DownloadDetailsDialog ui={ui} />
        {activeTab === "settings" && <SettingsTab ui={ui} />}
        <NewDownloadDialog ui={ui} />
        <div className="visually-hidden" aria-live={notice?.tone === "error" ? "assertive" : "polite"} aria-atomic="true">
          {notice?.message ?? ""}
        </div>
        {notice !== null && (
          <div
            key={notice.message}
            className={`toast ${notice.tone}-toast`}
            onClick={() => setNotice(null)}
          >
            {notice.message}
          </div>
        )}
      </div>
    </main>
  );
}
