// The records that the desktop commands return, as the interface reads them.

export interface ShareSummary {
  share_id: string;
  cid: string;
  status: string;
  file_size: number;
  chunk_count: number;
  processed_chunks: number;
  source_path: string;
  last_error: string | null;
  download_count: number;
  created_at_unix: number;
}

export interface CreatedShare {
  share_id: string;
  cid: string;
  access_password: string;
  source_path: string;
  manifest_path?: string;
  manifest?: unknown;
}

export interface ShareDownloader {
  peer_id: string;
  download_count: number;
  first_seen_unix: number;
  last_seen_unix: number;
}

export interface DownloadTaskSummary {
  task_id: number;
  cid: string;
  status: string;
  chunk_count: number;
  completed_chunks: number;
  progress_percent: number;
  file_size: number;
  last_error: string | null;
  final_file_path: string;
  source_peer_id: string;
  created_at_unix: number;
  updated_at_unix: number;
}

export interface SettingsProxy {
  language: string;
  theme: string;
  enable_relay: boolean;
}

export interface DaemonStatusResponse {
  peer_id: string;
  role: string;
  listen_addr: string;
  api_addr: string;
  bootstrap_retry_secs: number;
  version: string;
}

export interface StartDownloadResponseProxy {
  task_id: number;
  cid: string;
  status: string;
  final_file_path: string;
}

export type Tab = "share" | "download" | "settings";
export type Theme = "dark" | "light";
export type Tone = "success" | "info" | "error";

export interface Notice {
  message: string;
  tone: Tone;
}
