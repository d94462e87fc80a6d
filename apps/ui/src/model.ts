// What the root component hands to its tabs and dialogs: the interface state,
// its setters and the actions.
import type { MutableRefObject } from "react";
import type { MenuSetter } from "./components/DropdownMenu";
import type { Language } from "./i18n";
import type {
  CreatedShare,
  DaemonStatusResponse,
  DownloadTaskSummary,
  Notice,
  ShareDownloader,
  ShareSummary,
  Tab,
  Theme,
  Tone,
} from "./types";

export interface UiModel {
  activeTab: Tab;
  setActiveTab: (tab: Tab) => void;
  language: Language;
  theme: Theme;
  shares: ShareSummary[];
  downloads: DownloadTaskSummary[];
  nodeStatus: DaemonStatusResponse | null;
  nodeFailure: string | null;
  createError: string | null;
  setCreateError: (error: string | null) => void;
  createdShare: CreatedShare | null;
  setCreatedShare: (share: CreatedShare | null) => void;
  shareSourcePath: string;
  setShareSourcePath: (path: string) => void;
  createDialogOpen: boolean;
  setCreateDialogOpen: (open: boolean) => void;
  detailShareId: string | null;
  setDetailShareId: (id: string | null) => void;
  detailDownloaders: ShareDownloader[];
  downloadCidInput: string;
  setDownloadCidInput: (text: string) => void;
  downloadPasswordInput: string;
  setDownloadPasswordInput: (text: string) => void;
  passwordShown: boolean;
  setPasswordShown: (update: boolean | ((shown: boolean) => boolean)) => void;
  newDownloadDialogOpen: boolean;
  setNewDownloadDialogOpen: (open: boolean) => void;
  detailTaskId: number | null;
  setDetailTaskId: (id: number | null) => void;
  busy: boolean;
  notice: Notice | null;
  openMenuId: string | null;
  setOpenMenuId: MenuSetter;
  openMenuContainer: MutableRefObject<HTMLElement | null>;

  t: (key: string) => string;
  showNotice: (message: string, tone?: Tone) => void;
  copyText: (text: string, message?: string) => void;

  startShareCreation: (path: string) => Promise<void>;
  browseSourceFile: () => Promise<void>;
  revokeShare: (shareId: string) => Promise<void>;
  reactivateShare: (shareId: string) => Promise<void>;
  deleteShare: (shareId: string) => Promise<void>;
  openShareDetails: (shareId: string) => Promise<void>;

  startDownload: () => Promise<void>;
  pasteDownloadInfo: () => Promise<void>;
  saveDownloadAs: (task: DownloadTaskSummary) => Promise<void>;
  deleteDownload: (task: DownloadTaskSummary) => Promise<void>;
  openDownloadedFile: (task: DownloadTaskSummary) => Promise<void>;
  showDownloadInFolder: (task: DownloadTaskSummary) => Promise<void>;
  openDownloadDetails: (taskId: number) => void;

  chooseLanguage: (language: Language) => void;
  chooseTheme: (theme: Theme) => void;
}
