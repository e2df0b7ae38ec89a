import { useLocale } from "../../i18n/LocaleProvider";
import type { ConsentPanelState } from "./hooks";

// The consents the sync client waits for.
export function ConsentPanel({ consents }: { consents: ConsentPanelState }) {
  const { t } = useLocale();
  if (consents.items.length === 0) return null;
  const anyGranting = consents.granting !== null;
  return (
    <section className="consent-panel" aria-labelledby="consent-title">
      <h3 id="consent-title">{t("Нужно ваше разрешение")}</h3>
      <p>
        {t(
          "Из пространства пришли материалы, которые могут выполнять действия на этом компьютере. Пока вы не разрешите, они не работают.",
        )}
      </p>
      <ul>
        {consents.items.map((item) => (
          <li key={item.key}>
            <div>
              <strong>{item.title}</strong>
              <p>
                {item.kind === "skill"
                  ? t("Навык с программами: ИИ-приложение сможет их запускать.")
                  : t("Инструменты этого сервера будут работать без запроса: {0}", item.detail)}
              </p>
            </div>
            <button
              type="button"
              className="secondary-button"
              disabled={anyGranting}
              onClick={() => consents.grant(item.key)}
            >
              {consents.granting === item.key ? t("Разрешаем…") : t("Разрешить")}
            </button>
          </li>
        ))}
      </ul>
      {consents.failed ? (
        <p className="consent-error" role="alert">
          {t("Не удалось записать разрешение. Повторите попытку.")}
        </p>
      ) : null}
    </section>
  );
}
