// The root component: the interface state of the tabs and dialogs, the
// actions on shares, downloads and settings, and the frame of the screen.
// The node snapshot (refresh, polling), busy runs, notices and drag and drop
// are hooks of their own (hooks/).
import { useCallback, useEffect, useRef, useState } from "react";
import type { ReactElement } from "react";
import { invoke, openFileDialog, saveFileDialog, writeClipboard } from "./bridge";
import type { MenuSetter } from "./components/DropdownMenu";
import { baseName, errorText, parseShareInfo, visibleText } from "./format";
import { useBusy } from "./hooks/useBusy";
import { useDragDrop } from "./hooks/useDragDrop";
import { useNodeSnapshot } from "./hooks/useNodeSnapshot";
import { useNotice } from "./hooks/useNotice";
import { translate } from "./i18n";
import type { Language } from "./i18n";
import { DownloadTabIcon, SettingsTabIcon, ShareTabIcon } from "./icons";
import { darkLogo, lightLogo } from "./logos";
import type { UiModel } from "./model";
import { DownloadDetailsDialog, DownloadTab, NewDownloadDialog } from "./tabs/DownloadTab";
import { SettingsTab } from "./tabs/SettingsTab";
import { CreateShareDialog, ShareCreatedDialog, ShareDetailsDialog, ShareTab } from "./tabs/ShareTab";
import type {
  CreatedShare,
  DownloadTaskSummary,
  ShareDownloader,
  StartDownloadResponseProxy,
  Tab,
  Theme,
} from "./types";

const BUSY_COUNTDOWN_SECONDS = 30;
const CREATE_REFRESH_DELAY_MS = 500;

export function App() {
  const node = useNodeSnapshot();
  const { shares, downloads, nodeStatus, nodeFailure, language, theme, refreshAll, refreshLater } = node;
  const storeLanguage = node.chooseLanguage;
  const storeTheme = node.chooseTheme;
  const { notice, showNotice, showError, clearNotice } = useNotice();
  // A failed busy run: its reason shows, and the node is read again (an
  // action that timed out may still complete, or the node may have gone).
  const onBusyFailure = useCallback(
    (failure: unknown) => {
      showError(failure);
      void refreshAll();
    },
    [showError, refreshAll],
  );
  const { busyLabel, busySeconds, runBusy } = useBusy(onBusyFailure);

  const [activeTab, setActiveTab] = useState<Tab>("share");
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
  const [openMenuId, setOpenMenuIdState] = useState<string | null>(null);
  const [dropCount, setDropCount] = useState(0);

  const openMenuContainer = useRef<HTMLElement | null>(null);
  const pendingDropPath = useRef<string | null>(null);
  const detailOpening = useRef(0);

  const setOpenMenuId: MenuSetter = setOpenMenuIdState;
  const busy = busyLabel !== null;
  const t = useCallback((key: string) => translate(key, language), [language]);

  // A dropped file goes into the Create Share dialog (and is shared at once:
  // see the hand-off below); files the host could not hand over: it says why.
  const dropHover = useDragDrop({
    onDrop: (path) => {
      pendingDropPath.current = path;
      setShareSourcePath(path);
      setCreateDialogOpen(true);
      setActiveTab("share");
      setDropCount((count) => count + 1);
    },
    onRefused: (message) => showNotice(message, "error"),
  });

  const copyText = useCallback(
    (text: string, message = "Copied.") => {
      writeClipboard(text).then(
        () => showNotice(message, "info"),
        (failure) => showError(failure),
      );
    },
    [showNotice, showError],
  );

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
  }, [theme]);

  // The page's language, for screen readers and the browser's text handling.
  useEffect(() => {
    document.documentElement.lang = language === "zh" ? "zh-CN" : "en";
  }, [language]);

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
      refreshLater(CREATE_REFRESH_DELAY_MS);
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
    [refreshAll, refreshLater, runBusy, showNotice],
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

  const chooseLanguage = useCallback(
    (value: Language) => {
      storeLanguage(value);
      setOpenMenuIdState(null);
    },
    [storeLanguage],
  );

  const chooseTheme = useCallback(
    (value: Theme) => {
      storeTheme(value);
      setOpenMenuIdState(null);
    },
    [storeTheme],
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
            onClick={clearNotice}
          >
            {notice.message}
          </div>
        )}
      </div>
    </main>
  );
}
