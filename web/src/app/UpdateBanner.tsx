import { Download, LoaderCircle } from "lucide-react";
import { useLocale } from "../i18n/LocaleProvider";
import type { AppState } from "./state";

export function UpdateBanner({ banner, onInstall }: { banner: AppState["banner"]; onInstall: () => void }) {
  const { t } = useLocale();
  const failed = banner.phase === "failed";
  const installing = banner.phase === "installing";
  const title = failed
    ? t("Не удалось установить обновление")
    : installing
      ? t("Устанавливаем обновление…")
      : t("Доступно обновление");
  return (
    <div className={failed ? "update-notice update-failed" : "update-notice"} aria-live="polite">
      <Download aria-hidden="true" size={18} />
      <div className="update-notice-text">
        <strong>{title}</strong>
        <span>{t("Версия {0}", banner.version)}</span>
      </div>
      <button type="button" disabled={installing} onClick={onInstall}>
        {installing ? <LoaderCircle className="spin" aria-hidden="true" size={16} /> : null}
        {failed ? t("Повторить") : t("Установить")}
      </button>
    </div>
  );
}
