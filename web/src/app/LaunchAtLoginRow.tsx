import { useLocale } from "../i18n/LocaleProvider";

// The start-at-login row; whoever places it decides whether it is on and
// whether it can be changed.
export function LaunchAtLoginRow(props: { on: boolean; disabled: boolean; onToggle: () => void }) {
  const { t } = useLocale();
  return (
    <label className="setting-row">
      <span className="setting-row-text">{t("Запускать при входе")}</span>
      <span className="switch-control">
        <input type="checkbox" checked={props.on} disabled={props.disabled} onChange={props.onToggle} />
        <span className="switch-track" aria-hidden="true" />
      </span>
    </label>
  );
}
