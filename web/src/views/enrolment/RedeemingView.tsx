import { useLocale } from "../../i18n/LocaleProvider";
import { Mascot } from "../../mascot/Mascot";

// No buttons: the next authorization status replaces this view.
export function RedeemingView() {
  const { t } = useLocale();
  return (
    <div className="center-state">
      <Mascot state="working" />
      <h2>{t("Завершаем защищённое подключение")}</h2>
      <p>
        {t(
          "Проверяем ответ и сохраняем доступ в системном хранилище. Повторять действие не нужно.",
        )}
      </p>
    </div>
  );
}
