import { useLocale } from "../../i18n/LocaleProvider";
import type { TerminalNoticeState } from "./hooks";

// Says that a second connection of this computer, made from the terminal,
// was retired. The retired client's id itself is never shown.
export function TerminalNotice({ notice }: { notice: TerminalNoticeState }) {
  const { t } = useLocale();
  if (notice.endedId === null) return null;
  return (
    <section className="consent-panel terminal-notice" role="status" aria-labelledby="terminal-notice-title">
      <h3 id="terminal-notice-title">{t("Подключение из терминала отключено")}</h3>
      <p>
        {t(
          "Этот компьютер был подключён к пространству дважды: приложением и из терминала. Подключение из терминала найдено и отключено. Компьютер остаётся подключён через приложение, ИИ-приложения работают как раньше.",
        )}
      </p>
      <button type="button" className="secondary-button" onClick={notice.dismiss}>
        {t("Понятно")}
      </button>
    </section>
  );
}
