import { useLocale } from "../../i18n/LocaleProvider";
import { Mascot } from "../../mascot/Mascot";

export interface AwaitingBrowserViewProps {
  busy: boolean;
  confirmationCode: string;
  onOpenBrowser: () => void;
  onCancel: () => void;
}

// A plain stand-in until the enrolment views are built.
export function AwaitingBrowserView(props: AwaitingBrowserViewProps) {
  const { t } = useLocale();
  return (
    <div className="center-state">
      <Mascot state="working" />
      <h2>{t("Подтвердите компьютер в браузере")}</h2>
      <output className="confirmation-code" aria-label={t("Код подтверждения")}>
        {props.confirmationCode}
      </output>
      <div className="button-row">
        <button type="button" className="primary-button" onClick={props.onOpenBrowser}>
          {t("Открыть браузер")}
        </button>
        <button type="button" className="secondary-button" disabled={props.busy} onClick={props.onCancel}>
          {t("Отменить")}
        </button>
      </div>
    </div>
  );
}
