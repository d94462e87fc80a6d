// The Download tab: the list of download tasks, the New Download dialog and
// the Download Details dialog.
import { DetailField, DetailsDialog, StatusPill } from "../components/Detail";
import { DropdownItem, DropdownMenu } from "../components/DropdownMenu";
import { ListPanel } from "../components/ListPanel";
import { Modal } from "../components/Modal";
import {
  displayFileName,
  downloadBytesText,
  formatBytes,
  formatLocalDateTime,
  formatRelativeTime,
  progressText,
  shortenMiddle,
  visibleText,
} from "../format";
import { FileTypeIcon } from "../icons";
import type { UiModel } from "../model";
import type { DownloadTaskSummary } from "../types";

function DownloadRow({ ui, task }: { ui: UiModel; task: DownloadTaskSummary }) {
  const name = visibleText(displayFileName(task.final_file_path));
  const progress = progressText(task.progress_percent);
  const completed = task.status === "completed";
  return (
    <div className="download-row" style={{ cursor: "pointer" }} onClick={() => ui.openDownloadDetails(task.task_id)}>
      <div className="download-row-top">
        <FileTypeIcon filename={name} />
        <div className="download-row-left">
          <p className="row-title">{name}</p>
          <p className="row-meta">
            {shortenMiddle(task.cid)}
            <span className="row-time">{formatBytes(task.file_size)}</span>
            <span className="row-time">{formatRelativeTime(task.updated_at_unix, ui.language)}</span>
          </p>
        </div>
        <div className="download-row-right">
          <StatusPill status={task.status} />
          <DropdownMenu
            id={`dl-${task.task_id}`}
            label={`${ui.t("menu.actions")}: ${name}`}
            openMenuId={ui.openMenuId}
            setOpenMenuId={ui.setOpenMenuId}
            containerRef={ui.openMenuContainer}
          >
            {completed && (
              <DropdownItem
                label={ui.t("download.open")}
                setOpenMenuId={ui.setOpenMenuId}
                onSelect={() => void ui.openDownloadedFile(task)}
              />
            )}
            {completed && (
              <DropdownItem
                label={ui.t("download.save_as")}
                disabled={ui.busy}
                setOpenMenuId={ui.setOpenMenuId}
                onSelect={() => void ui.saveDownloadAs(task)}
              />
            )}
            {completed && (
              <DropdownItem
                label={ui.t("download.show_in_folder")}
                setOpenMenuId={ui.setOpenMenuId}
                onSelect={() => void ui.showDownloadInFolder(task)}
              />
            )}
            <DropdownItem
              label={ui.t("download.delete")}
              danger
              disabled={ui.busy}
              setOpenMenuId={ui.setOpenMenuId}
              onSelect={() => void ui.deleteDownload(task)}
            />
          </DropdownMenu>
        </div>
      </div>
      <div className="download-progress-bar">
        <div className="progress-fill" style={{ width: `${progress}%` }} />
      </div>
      <div className="download-stats">
        <span>{`${progress}%`}</span>
        <span>{downloadBytesText(task.status, task.file_size, task.progress_percent)}</span>
      </div>
      {task.last_error ? (
        <p className="row-meta" style={{ color: "var(--danger)", marginTop: 4 }}>
          {task.last_error}
        </p>
      ) : null}
    </div>
  );
}

export function DownloadTab({ ui }: { ui: UiModel }) {
  return (
    <ListPanel
      title={ui.t("download.title")}
      count={ui.downloads.length}
      addLabel={ui.t("download.new")}
      onAdd={() => {
        ui.setDownloadCidInput("");
        ui.setDownloadPasswordInput("");
        ui.setPasswordShown(false);
        ui.setNewDownloadDialogOpen(true);
      }}
      emptyText={ui.t("download.empty")}
    >
      {ui.downloads.map((task) => (
        <DownloadRow key={task.task_id} ui={ui} task={task} />
      ))}
    </ListPanel>
  );
}

export function DownloadDetailsDialog({ ui }: { ui: UiModel }) {
  return (
    <DetailsDialog
      title={ui.t("download.detail.title")}
      closeLabel={ui.t("dialog.close")}
      records={ui.downloads}
      id={ui.detailTaskId}
      idOf={(task) => task.task_id}
      onClose={() => ui.setDetailTaskId(null)}
    >
      {(task) => (
        <>
          <DetailField label={ui.t("share.detail.file")}>
            <span className="detail-value">{visibleText(displayFileName(task.final_file_path))}</span>
          </DetailField>
          <DetailField label={ui.t("share.detail.path")}>
            <span className="detail-value" title={visibleText(task.final_file_path)}>
              {visibleText(task.final_file_path)}
            </span>
          </DetailField>
          <DetailField label={ui.t("share.detail.size")}>
            <span className="detail-value">{formatBytes(task.file_size)}</span>
          </DetailField>
          <DetailField label="CID">
            <span className="detail-value mono">{task.cid}</span>
          </DetailField>
          <DetailField label={ui.t("share.detail.status")}>
            {task.status === "downloading" ? (
              <span className="detail-value" style={{ fontWeight: 600, color: "var(--accent)" }}>
                {`${progressText(task.progress_percent)}%`}
              </span>
            ) : (
              <StatusPill status={task.status} />
            )}
          </DetailField>
          <DetailField label={ui.t("download.detail.created")}>
            <span className="detail-value">
              {task.created_at_unix ? formatLocalDateTime(task.created_at_unix) : "—"}
            </span>
          </DetailField>
          <DetailField label={ui.t("download.detail.updated")}>
            <span className="detail-value">{formatLocalDateTime(task.updated_at_unix)}</span>
          </DetailField>
          {task.source_peer_id ? (
            <DetailField label={ui.t("download.detail.source_peer")}>
              <span className="detail-value mono" style={{ wordBreak: "break-all" }}>
                {task.source_peer_id}
              </span>
            </DetailField>
          ) : null}
          {task.last_error ? (
            <DetailField label={ui.t("download.detail.error")}>
              <span className="detail-value" style={{ color: "var(--danger)" }}>
                {task.last_error}
              </span>
            </DetailField>
          ) : null}
        </>
      )}
    </DetailsDialog>
  );
}

export function NewDownloadDialog({ ui }: { ui: UiModel }) {
  const ready = ui.downloadCidInput.trim() !== "" && ui.downloadPasswordInput.trim() !== "";
  return (
    <Modal
      open={ui.newDownloadDialogOpen}
      onClose={() => ui.setNewDownloadDialogOpen(false)}
      title={ui.t("download.new")}
      closeLabel={ui.t("dialog.close")}
    >
      <form
        className="stack-form"
        onSubmit={(event) => {
          event.preventDefault();
          void ui.startDownload();
        }}
      >
        <label>
          <span>{ui.t("download.cid_label")}</span>
          <input
            type="text"
            value={ui.downloadCidInput}
            placeholder={ui.t("download.cid_placeholder")}
            onChange={(event) => ui.setDownloadCidInput(event.target.value)}
          />
        </label>
        <label>
          <span>{ui.t("download.password_label")}</span>
          <div className="password-field">
            <input
              type={ui.passwordShown ? "text" : "password"}
              value={ui.downloadPasswordInput}
              placeholder={ui.t("download.password_placeholder")}
              onChange={(event) => ui.setDownloadPasswordInput(event.target.value)}
            />
            <button
              type="button"
              className="password-toggle"
              tabIndex={-1}
              aria-label={ui.passwordShown ? ui.t("password.hide") : ui.t("password.show")}
              aria-pressed={ui.passwordShown}
              onClick={() => ui.setPasswordShown((shown) => !shown)}
            >
              {ui.passwordShown ? "🙈" : "👁"}
            </button>
          </div>
        </label>
        <div style={{ display: "flex", gap: 8 }}>
          <button
            type="button"
            className="secondary-button"
            style={{ flex: 1 }}
            onClick={() => void ui.pasteDownloadInfo()}
          >
            {ui.t("download.paste")}
          </button>
          <button type="submit" className="primary-button" style={{ flex: 2 }} disabled={ui.busy || !ready}>
            {ui.busy ? ui.t("download.starting") : ui.t("download.start")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
