import { useLocale } from "../../i18n/LocaleProvider";
import { Mascot } from "../../mascot/Mascot";

// A plain stand-in until the enrolment views are built.
export function RedeemingView() {
  const { t } = useLocale();
  return (
    <div className="center-state">
      <Mascot state="working" />
      <h2>{t("Завершаем защищённое подключение")}</h2>
    </div>
  );
}
