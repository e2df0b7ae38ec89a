import { ExternalLink } from "lucide-react";
import type { ReactNode } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { Mascot } from "../../mascot/Mascot";

export interface AwaitingBrowserViewProps {
  busy: boolean;
  confirmationCode: string;
  onOpenBrowser: () => void;
  onCancel: () => void;
  // The application view's message, shown under the heading: below the code
  // and the buttons it would sit under the fold of a window of default size.
  notice?: ReactNode;
}

// Six digits read as two groups of three.
export function groupedCode(code: string): string {
  return `${code.slice(0, 3)} ${code.slice(3)}`;
}

// "Открыть браузер" is never disabled: the approval page can be opened again
// while a cancel runs.
export function AwaitingBrowserView(props: AwaitingBrowserViewProps) {
  const { t } = useLocale();
  return (
    <div className="center-state">
      <Mascot state="working" />
      <h2>{t("Подтвердите компьютер в браузере")}</h2>
      {props.notice}
      <p>
        {t(
          "Введите этот код на странице, которая открылась в браузере. Не закрывайте приложение до завершения.",
        )}
      </p>
      <output className="confirmation-code" aria-label={t("Код подтверждения")}>
        {groupedCode(props.confirmationCode)}
      </output>
      <p className="confirmation-note">
        {t("Никому не сообщайте код: он подтверждает подключение именно этого компьютера.")}
      </p>
      <div className="button-row">
        <button type="button" className="primary-button" onClick={props.onOpenBrowser}>
          <ExternalLink aria-hidden="true" size={18} />
          {t("Открыть браузер")}
        </button>
        <button type="button" className="secondary-button" disabled={props.busy} onClick={props.onCancel}>
          {t("Отменить")}
        </button>
      </div>
    </div>
  );
}
