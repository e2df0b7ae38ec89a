import { LoaderCircle, RefreshCw } from "lucide-react";
import { updateStatusTexts, type UpdateStatus } from "../catalogue/tables";
import { LanguageSwitch } from "../i18n/LanguageSwitch";
import { useLocale } from "../i18n/LocaleProvider";

export function AppFooter(props: { version: string | null; checkStatus: UpdateStatus; onCheck: () => void }) {
  const { t } = useLocale();
  const checking = props.checkStatus === "checking";
  return (
    <footer className="app-footer">
      <button
        type="button"
        className="version-button"
        title={t("Проверить обновления")}
        disabled={checking}
        onClick={props.onCheck}
      >
        {checking ? (
          <LoaderCircle className="spin" aria-hidden="true" size={14} />
        ) : (
          <RefreshCw aria-hidden="true" size={14} />
        )}
        <span className="version-text">{props.version === null ? "…" : t("Версия {0}", props.version)}</span>
      </button>
      <span className="version-status" aria-live="polite">
        {props.checkStatus === "idle" ? "" : (updateStatusTexts(t).get(props.checkStatus) ?? "")}
      </span>
      <LanguageSwitch />
    </footer>
  );
}
