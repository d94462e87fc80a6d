// The Share tab: the list of shares and its three dialogs (details, create,
// created).
import { DropdownItem, DropdownMenu } from "../components/DropdownMenu";
import { DetailField, DetailsDialog, StatusPill } from "../components/Detail";
import { ListPanel } from "../components/ListPanel";
import { Modal } from "../components/Modal";
import {
  baseName,
  formatBytes,
  formatLocalDateTime,
  formatRelativeTime,
  preparingPercent,
  shareInfoText,
  shortPeerId,
  shortenMiddle,
  visibleText,
} from "../format";
import { CopyIcon, FileTypeIcon } from "../icons";
import type { UiModel } from "../model";
import type { ShareSummary } from "../types";

function leadText(share: ShareSummary): string {
  if (share.status === "preparing") return `Processing chunks ${share.processed_chunks}/${share.chunk_count}`;
  if (share.status === "error") return share.last_error ? share.last_error : "Share creation failed";
  return shortenMiddle(share.cid);
}

function ShareRow({ ui, share }: { ui: UiModel; share: ShareSummary }) {
  const name = visibleText(baseName(share.source_path));
  const pillText =
    share.status === "preparing" && share.chunk_count > 0
      ? preparingPercent(share.processed_chunks, share.chunk_count)
      : share.status;
  return (
    <div className="table-row" style={{ cursor: "pointer" }} onClick={() => void ui.openShareDetails(share.share_id)}>
      <FileTypeIcon filename={name} />
      <div className="row-main">
        <p className="row-title">{name}</p>
        <p className="row-meta">
          {leadText(share)}
          <span className="row-time">{formatBytes(share.file_size)}</span>
          <span className="row-time">{formatRelativeTime(share.created_at_unix, ui.language)}</span>
        </p>
      </div>
      <div className="row-side">
        {share.download_count > 0 && (
          <span className="download-count" title={`${share.download_count} peer(s) downloaded`}>
            {`↓${share.download_count}`}
          </span>
        )}
        <StatusPill status={share.status} text={pillText} />
        <DropdownMenu
          id={`share-${share.share_id}`}
          label={`${ui.t("menu.actions")}: ${name}`}
          openMenuId={ui.openMenuId}
          setOpenMenuId={ui.setOpenMenuId}
          containerRef={ui.openMenuContainer}
        >
          {share.status === "active" && (
            <DropdownItem
              label={ui.t("share.revoke")}
              danger
              disabled={ui.busy}
              setOpenMenuId={ui.setOpenMenuId}
              onSelect={() => void ui.revokeShare(share.share_id)}
            />
          )}
          {share.status === "revoked" && (
            <DropdownItem
              label={ui.t("share.reactivate")}
              disabled={ui.busy}
              setOpenMenuId={ui.setOpenMenuId}
              onSelect={() => void ui.reactivateShare(share.share_id)}
            />
          )}
          <DropdownItem
            label={ui.t("share.delete")}
            danger
            disabled={ui.busy}
            setOpenMenuId={ui.setOpenMenuId}
            onSelect={() => void ui.deleteShare(share.share_id)}
          />
        </DropdownMenu>
      </div>
    </div>
  );
}

export function ShareTab({ ui }: { ui: UiModel }) {
  return (
    <ListPanel
      title={ui.t("share.title")}
      count={ui.shares.length}
      addLabel={ui.t("share.create")}
      onAdd={() => {
        ui.setCreatedShare(null);
        ui.setShareSourcePath("");
        ui.setCreateDialogOpen(true);
      }}
      emptyText={ui.t("share.empty")}
    >
      {ui.shares.map((share) => (
        <ShareRow key={share.share_id} ui={ui} share={share} />
      ))}
    </ListPanel>
  );
}

export function ShareDetailsDialog({ ui }: { ui: UiModel }) {
  return (
    <DetailsDialog
      title={ui.t("share.detail.title")}
      closeLabel={ui.t("dialog.close")}
      records={ui.shares}
      id={ui.detailShareId}
      idOf={(share) => share.share_id}
      onClose={() => ui.setDetailShareId(null)}
    >
      {(share) => (
        <>
          <DetailField label={ui.t("share.detail.file")}>
            <span className="detail-value">{visibleText(baseName(share.source_path))}</span>
          </DetailField>
          <DetailField label={ui.t("share.detail.size")}>
            <span className="detail-value">{formatBytes(share.file_size)}</span>
          </DetailField>
          <DetailField label={ui.t("share.detail.path")}>
            <span className="detail-value" title={visibleText(share.source_path)}>
              {visibleText(share.source_path)}
            </span>
          </DetailField>
          <DetailField label="CID">
            <span className="detail-value mono">{share.cid}</span>
          </DetailField>
          <DetailField label={ui.t("share.detail.status")}>
            <StatusPill status={share.status} />
          </DetailField>
          <DetailField label={ui.t("share.detail.created")}>
            <span className="detail-value">{formatLocalDateTime(share.created_at_unix)}</span>
          </DetailField>
          <h3 className="detail-section-title">
            {`${ui.t("share.detail.downloads")} (${ui.detailDownloaders.length})`}
          </h3>
          {ui.detailDownloaders.length === 0 ? (
            <p className="empty-state" style={{ padding: "16px 0" }}>
              {ui.t("share.detail.no_downloads")}
            </p>
          ) : (
            <div className="table-list">
              {ui.detailDownloaders.map((downloader, index) => (
                <div className="table-row" key={`${index}-${downloader.peer_id}`}>
                  <div className="row-main">
                    <p className="row-title mono">{shortPeerId(downloader.peer_id)}</p>
                    <p className="row-meta">
                      {`${ui.t("share.detail.first")}: ${formatLocalDateTime(downloader.first_seen_unix)}`}
                    </p>
                    <p className="row-meta">
                      {`${ui.t("share.detail.last")}: ${formatLocalDateTime(downloader.last_seen_unix)}`}
                    </p>
                  </div>
                  <div className="row-side">
                    <span className="download-count" title="Download count">
                      {`×${downloader.download_count}`}
                    </span>
                  </div>
                </div>
              ))}
            </div>
          )}
        </>
      )}
    </DetailsDialog>
  );
}

export function CreateShareDialog({ ui }: { ui: UiModel }) {
  return (
    <Modal
      open={ui.createDialogOpen}
      onClose={() => {
        ui.setCreateDialogOpen(false);
        ui.setCreateError(null);
      }}
      title={ui.t("share.create")}
      closeLabel={ui.t("dialog.close")}
    >
      <form
        className="stack-form"
        onSubmit={(event) => {
          event.preventDefault();
          void ui.startShareCreation(ui.shareSourcePath);
        }}
      >
        <label>
          <span>{ui.t("share.create.source")}</span>
          <div className="field-row">
            <input
              type="text"
              placeholder="/path/to/file"
              value={ui.shareSourcePath}
              aria-invalid={ui.createError !== null}
              aria-describedby={ui.createError !== null ? "create-share-error" : undefined}
              onChange={(event) => ui.setShareSourcePath(event.target.value)}
            />
            <button type="button" className="ghost-button" disabled={ui.busy} onClick={() => void ui.browseSourceFile()}>
              {ui.t("share.create.browse")}
            </button>
          </div>
        </label>
        {ui.createError !== null && (
          <p className="form-error" id="create-share-error" role="alert">
            {ui.createError}
          </p>
        )}
        <button type="submit" className="primary-button" disabled={ui.busy || ui.shareSourcePath.trim() === ""}>
          {ui.busy ? ui.t("share.create.creating") : ui.t("share.create.submit")}
        </button>
      </form>
    </Modal>
  );
}

// A copy button of the Share Created dialog: copies `text` and shows
// `notice`, which is also its tooltip; `label` is its accessible name.
function CopyButton({ ui, text, label, notice }: { ui: UiModel; text: string; label: string; notice: string }) {
  return (
    <button
      type="button"
      className="copy-icon"
      title={notice}
      aria-label={label}
      onClick={() => ui.copyText(text, notice)}
    >
      <CopyIcon />
    </button>
  );
}

export function ShareCreatedDialog({ ui }: { ui: UiModel }) {
  const created = ui.createdShare;
  return (
    <Modal
      open={created !== null}
      onClose={() => ui.setCreatedShare(null)}
      title={ui.t("share.create.success_title")}
      closeLabel={ui.t("dialog.close")}
    >
      {created && (
        <div className="result-card">
          <div className="result-row">
            <span className="result-label">{ui.t("share.result.name")}</span>
            <span className="result-value">{visibleText(baseName(created.source_path))}</span>
          </div>
          <div className="result-row">
            <span className="result-label">CID</span>
            <span className="result-value">
              <span>{shortenMiddle(created.cid)}</span>
              <CopyButton ui={ui} text={created.cid} label={ui.t("copy.cid")} notice={ui.t("notice.cid_copied")} />
            </span>
          </div>
          <div className="result-row">
            <span className="result-label">{ui.t("share.create.password_label")}</span>
            <span className="result-value">
              {created.access_password}
              <CopyButton
                ui={ui}
                text={created.access_password}
                label={ui.t("copy.password")}
                notice={ui.t("notice.password_copied")}
              />
            </span>
          </div>
          <div className="result-warning">{ui.t("share.result.password_warning")}</div>
          <div className="result-actions">
            <button
              type="button"
              className="primary-button"
              onClick={() =>
                ui.copyText(shareInfoText(created.cid, created.access_password), ui.t("notice.share_info_copied"))
              }
            >
              {ui.t("share.result.copy_all")}
            </button>
          </div>
        </div>
      )}
    </Modal>
  );
}
