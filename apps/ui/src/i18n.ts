// The interface's texts: one entry per key, with its English and Chinese
// wording. `translate` falls back to the key itself for a key or a language
// that the table does not hold, so a screen never shows an empty place.

export type Language = "en" | "zh";

interface Texts {
  en: string;
  zh: string;
}

const entries: ReadonlyArray<readonly [string, Texts]> = [
  ["tab.share", { en: "Share", zh: "分享" }],
  ["tab.download", { en: "Download", zh: "下载" }],
  ["tab.settings", { en: "Settings", zh: "设置" }],
  ["share.title", { en: "My Shares", zh: "我的分享" }],
  ["share.empty", { en: "No shares yet. Click \"+\" or drag a file here.", zh: "还没有分享。点击\"+\"或拖拽文件到此处。" }],
  ["share.create", { en: "Create Share", zh: "创建分享" }],
  ["share.revoke", { en: "Revoke", zh: "撤销" }],
  ["share.reactivate", { en: "Reactivate", zh: "重新激活" }],
  ["share.delete", { en: "Delete", zh: "删除" }],
  ["share.detail.title", { en: "Share Details", zh: "分享详情" }],
  ["share.detail.file", { en: "File", zh: "文件" }],
  ["share.detail.size", { en: "Size", zh: "大小" }],
  ["share.detail.path", { en: "Path", zh: "路径" }],
  ["share.detail.status", { en: "Status", zh: "状态" }],
  ["share.detail.created", { en: "Create", zh: "创建时间" }],
  ["share.detail.downloads", { en: "Downloads", zh: "下载记录" }],
  ["share.detail.no_downloads", { en: "No downloads yet.", zh: "暂无下载记录。" }],
  ["share.detail.first", { en: "First", zh: "首次" }],
  ["share.detail.last", { en: "Last", zh: "最近" }],
  ["share.create.source", { en: "Source File", zh: "源文件" }],
  ["share.create.browse", { en: "Browse", zh: "浏览" }],
  ["share.create.submit", { en: "Create", zh: "创建" }],
  ["share.create.success_title", { en: "Share Created", zh: "分享已创建" }],
  ["share.create.password_label", { en: "Access Password", zh: "访问口令" }],
  ["download.title", { en: "Downloads", zh: "下载列表" }],
  ["download.empty", { en: "No downloads yet. Click \"+\" to start one.", zh: "还没有下载。点击\"+\"开始。" }],
  ["download.new", { en: "New Download", zh: "新建下载" }],
  ["download.save_as", { en: "Save As", zh: "另存为" }],
  ["download.show_in_folder", { en: "Show in Folder", zh: "打开文件夹" }],
  ["download.delete", { en: "Delete", zh: "删除" }],
  ["download.start", { en: "Start Download", zh: "开始下载" }],
  ["download.cid_label", { en: "CID", zh: "CID" }],
  ["download.password_label", { en: "Password", zh: "口令" }],
  ["download.open", { en: "Open", zh: "打开" }],
  ["download.detail.title", { en: "Download Details", zh: "下载详情" }],
  ["download.detail.created", { en: "Starte", zh: "开始时间" }],
  ["download.detail.updated", { en: "Update", zh: "更新时间" }],
  ["download.detail.source_peer", { en: "Peer", zh: "来源" }],
  ["download.detail.error", { en: "Error", zh: "错误" }],
  ["settings.title", { en: "Settings", zh: "设置" }],
  ["settings.language", { en: "Language", zh: "语言" }],
  ["settings.theme", { en: "Appearance", zh: "外观" }],
  ["settings.theme.hint_light", { en: "Light mode", zh: "浅色模式" }],
  ["settings.theme.hint_dark", { en: "Dark mode", zh: "深色模式" }],
  ["settings.theme.light", { en: "Light", zh: "浅色" }],
  ["settings.theme.dark", { en: "Dark", zh: "深色" }],
  ["settings.network", { en: "Network", zh: "网络" }],
  ["settings.network.status", { en: "Connection", zh: "连接状态" }],
  ["settings.network.port", { en: "Port", zh: "端口" }],
  ["settings.network.api", { en: "API Address", zh: "API 地址" }],
  ["settings.about", { en: "About", zh: "关于我们" }],
  ["settings.about.desc", { en: "Velquin is dedicated to a more direct and secure file sharing experience.\n\nWe believe sharing files shouldn't require cumbersome uploads or long-term hosting on third-party servers. Velquin offers a simpler way to send files securely when needed — making sharing clear, controllable, and trustworthy.\n\nBuilt on end-to-end encryption, Velquin serves everyday file transfers between individuals and collaborators. We don't pursue complex platform capabilities — we focus on doing transfers right, making security, simplicity, and reliability a natural experience.", zh: "Velquin 专注于更直接、更安全的文件分享体验。\n\n我们相信，分享文件不一定要依赖繁琐的上传和托管流程，也不一定要让重要内容长期停留在第三方服务器。Velquin 希望用更简洁的方式，让文件在需要的时候被安全发送，让分享本身回归清晰、可控和值得信任。\n\n以端到端加密为基础，Velquin 服务于个人之间和日常协作中的文件传递场景。我们不追求复杂的平台化能力，而是专注把传输这件事做好，让安全、轻量和可靠成为一种自然体验。" }],
  ["notice.cid_copied", { en: "CID copied.", zh: "CID 已复制。" }],
  ["notice.password_copied", { en: "Password copied.", zh: "口令已复制。" }],
  ["share.result.name", { en: "Name", zh: "文件名" }],
  ["share.result.password_warning", { en: "⚠ The password is shown only once. Please copy and save it now.", zh: "⚠ 口令仅显示一次，请立即复制保存。" }],
  ["share.result.copy_all", { en: "Copy All", zh: "全部复制" }],
  ["share.create.creating", { en: "Creating...", zh: "创建中..." }],
  ["download.starting", { en: "Starting...", zh: "开始中..." }],
  ["download.cid_placeholder", { en: "paste CID here", zh: "粘贴 CID" }],
  ["download.password_placeholder", { en: "share password", zh: "分享口令" }],
  ["download.paste", { en: "Paste", zh: "粘贴" }],
  ["notice.share_info_copied", { en: "Share info copied.", zh: "分享信息已复制。" }],
  ["drop.text", { en: "Drop file to share", zh: "拖放文件以分享" }],
  ["menu.actions", { en: "Actions", zh: "操作" }],
  ["dialog.close", { en: "Close", zh: "关闭" }],
  ["copy.cid", { en: "Copy CID", zh: "复制 CID" }],
  ["copy.password", { en: "Copy password", zh: "复制口令" }],
  ["password.show", { en: "Show password", zh: "显示口令" }],
  ["password.hide", { en: "Hide password", zh: "隐藏口令" }],
];

export const textTable: ReadonlyMap<string, Texts> = new Map(entries);

export function translate(key: string, language: string): string {
  const texts = textTable.get(key);
  if (texts === undefined) return key;
  if (language === "en") return texts.en;
  if (language === "zh") return texts.zh;
  return key;
}

export const languageOptions: ReadonlyArray<{ value: Language; label: string }> = [
  { value: "en", label: "English" },
  { value: "zh", label: "中文" },
];

export function isLanguage(value: unknown): value is Language {
  return value === "en" || value === "zh";
}
