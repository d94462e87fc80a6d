// The Settings tab: language and theme pickers, the node's connection
// details, and the about block.
import type { ReactNode } from "react";
import { portFromListenAddr } from "../format";
import { languageOptions } from "../i18n";
import { ActivityIcon, GlobeIcon, MoonIcon, PeerIdIcon, ServerIcon, SunIcon, WirelessIcon } from "../icons";
import { darkLogo, lightLogo } from "../logos";
import type { UiModel } from "../model";

interface PickerProps<V extends string> {
  id: string;
  ui: UiModel;
  current: V;
  triggerText: string;
  entries: ReadonlyArray<{ value: V; label: string }>;
  onChoose: (value: V) => void;
}

function Picker<V extends string>({ id, ui, current, triggerText, entries, onChoose }: PickerProps<V>) {
  const open = ui.openMenuId === id;
  return (
    <div className="custom-select-wrapper">
      <button
        type="button"
        className="custom-select-trigger"
        onClick={() => ui.setOpenMenuId((openId) => (openId === id ? null : id))}
      >
        {triggerText}
        <span className="custom-select-arrow">▾</span>
      </button>
      {open && (
        <div className="custom-select-dropdown">
          {entries.map((entry) => (
            <button
              key={entry.value}
              type="button"
              className={entry.value === current ? "custom-select-option selected" : "custom-select-option"}
              onClick={() => onChoose(entry.value)}
            >
              {entry.label}
              {entry.value === current && <span className="custom-select-check">✓</span>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

interface ItemProps {
  icon: ReactNode;
  label: string;
  hint?: ReactNode;
  children?: ReactNode;
}

function SettingsItem({ icon, label, hint, children }: ItemProps) {
  return (
    <div className="settings-item">
      <div className="settings-item-left">
        <div className="settings-icon">{icon}</div>
        <div>
          <span className="settings-label">{label}</span>
          {hint}
        </div>
      </div>
      {children}
    </div>
  );
}

export function SettingsTab({ ui }: { ui: UiModel }) {
  const status = ui.nodeStatus;
  const connected = status !== null;
  const languageLabel = languageOptions.find((option) => option.value === ui.language)?.label ?? ui.language;
  const themeEntries = [
    { value: "light" as const, label: ui.t("settings.theme.light") },
    { value: "dark" as const, label: ui.t("settings.theme.dark") },
  ];
  const port = status ? portFromListenAddr(status.listen_addr) : null;
  const apiAddr = status && typeof status.api_addr === "string" ? status.api_addr : null;
  const peerId = status && typeof status.peer_id === "string" ? status.peer_id : null;
  const version = status ? (status.version ?? "") : "0.1.0";

  return (
    <div className="tab-content">
      <div className="single-column">
        <article className="panel" style={{ position: "relative", zIndex: 3 }}>
          <div className="panel-header">
            <h2>{ui.t("settings.title")}</h2>
          </div>
          <div className="settings-body">
            <SettingsItem
              icon={<GlobeIcon />}
              label={ui.t("settings.language")}
              hint={<span className="settings-hint">{ui.language === "zh" ? "界面显示语言" : "Display language"}</span>}
            >
              <Picker
                id="lang-picker"
                ui={ui}
                current={ui.language}
                triggerText={languageLabel}
                entries={languageOptions}
                onChoose={ui.chooseLanguage}
              />
            </SettingsItem>
            <SettingsItem
              icon={ui.theme === "dark" ? <SunIcon /> : <MoonIcon />}
              label={ui.t("settings.theme")}
              hint={
                <span className="settings-hint">
                  {ui.theme === "dark" ? ui.t("settings.theme.hint_dark") : ui.t("settings.theme.hint_light")}
                </span>
              }
            >
              <Picker
                id="theme-picker"
                ui={ui}
                current={ui.theme}
                triggerText={ui.theme === "dark" ? ui.t("settings.theme.dark") : ui.t("settings.theme.light")}
                entries={themeEntries}
                onChoose={ui.chooseTheme}
              />
            </SettingsItem>
          </div>
        </article>
        <article className="panel">
          <div className="panel-header">
            <h2>{ui.t("settings.network")}</h2>
          </div>
          <div className="settings-body">
            <SettingsItem
              icon={<WirelessIcon />}
              label={ui.t("settings.network.status")}
              hint={
                !connected && ui.nodeFailure !== null ? (
                  <span className="settings-hint node-failure">{ui.nodeFailure}</span>
                ) : undefined
              }
            >
              <div className="settings-item-right">
                <span className={connected ? "status-dot" : "status-dot disconnected"} aria-hidden="true" />
                <span style={{ fontSize: 13, color: connected ? "var(--success)" : "var(--danger)" }}>
                  {connected ? "Connected" : "Disconnected"}
                </span>
              </div>
            </SettingsItem>
            <SettingsItem
              icon={<PeerIdIcon />}
              label="Peer ID"
              hint={
                <span className="settings-hint mono" style={{ fontSize: 11, wordBreak: "break-all" }}>
                  {peerId ?? "—"}
                </span>
              }
            />
            <SettingsItem
              icon={<ActivityIcon />}
              label={ui.t("settings.network.port")}
              hint={<span className="settings-hint mono">{port ?? "—"}</span>}
            />
            <SettingsItem
              icon={<ServerIcon />}
              label={ui.t("settings.network.api")}
              hint={<span className="settings-hint mono">{apiAddr ?? "—"}</span>}
            />
          </div>
        </article>
        <article className="panel">
          <div className="panel-header">
            <h2>{ui.t("settings.about")}</h2>
          </div>
          <div className="settings-body">
            <div className="about-hero">
              <img
                className="about-logo"
                src={ui.theme === "light" ? lightLogo : darkLogo}
                alt="Velquin"
                width="64"
                height="64"
              />
              <span className="about-app-name">Velquin</span>
              <span className="about-version">{`v${version}`}</span>
            </div>
            <p className="about-desc">{ui.t("settings.about.desc")}</p>
          </div>
        </article>
      </div>
    </div>
  );
}
