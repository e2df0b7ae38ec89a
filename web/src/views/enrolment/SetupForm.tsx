import { Check, ExternalLink, LoaderCircle, Monitor } from "lucide-react";
import { useId } from "react";
import type { ActivationScope } from "../../bridge/records";
import { applicationChoices, scopeChoices } from "../../footprint/choices";
import { useLocale } from "../../i18n/LocaleProvider";

export interface SetupFormProps {
  busy: boolean;
  computerName: string;
  chosenApps: readonly string[];
  activationScope: ActivationScope;
  onNameChange: (name: string) => void;
  onToggleApp: (id: string) => void;
  onScopeChange: (scope: ActivationScope) => void;
  onStart: () => void;
}

// The form keeps nothing of its own: the name is stored as typed (the start
// action trims it), and the button stays enabled with nothing chosen so that
// pressing it can say what is missing.
export function SetupForm(props: SetupFormProps) {
  const { t } = useLocale();
  const scopeLegend = useId();
  return (
    <form
      className="setup-form"
      noValidate
      onSubmit={(event) => {
        event.preventDefault();
        props.onStart();
      }}
    >
      <div className="panel-heading">
        <Monitor aria-hidden="true" size={22} />
        <div>
          <h2>{t("Добавить компьютер")}</h2>
          <p>{t("Настройка займёт меньше минуты.")}</p>
        </div>
      </div>

      <div className="field">
        <label htmlFor="computer-name">{t("Название компьютера")}</label>
        <input
          id="computer-name"
          type="text"
          value={props.computerName}
          maxLength={200}
          autoComplete="off"
          placeholder={t("Например, Рабочий ноутбук")}
          onChange={(event) => props.onNameChange(event.target.value)}
        />
      </div>

      <fieldset>
        <legend>{t("Приложения для подключения")}</legend>
        <div className="provider-grid">
          {applicationChoices.map((choice) => {
            const chosen = props.chosenApps.includes(choice.id);
            return (
              <label key={choice.id} className={chosen ? "provider-option selected" : "provider-option"}>
                <input type="checkbox" checked={chosen} onChange={() => props.onToggleApp(choice.id)} />
                <span className="provider-check" aria-hidden="true">
                  {chosen ? <Check size={13} strokeWidth={3} /> : null}
                </span>
                <span>{choice.label}</span>
              </label>
            );
          })}
        </div>
      </fieldset>

      <fieldset>
        <legend id={scopeLegend}>{t("Где работает Orlend")}</legend>
        <div className="provider-grid scope-grid" role="radiogroup" aria-labelledby={scopeLegend}>
          {scopeChoices(t).map((choice) => {
            const chosen = props.activationScope === choice.id;
            return (
              <label key={choice.id} className={chosen ? "provider-option selected" : "provider-option"}>
                <input
                  type="radio"
                  name="activationScope"
                  value={choice.id}
                  checked={chosen}
                  onChange={() => props.onScopeChange(choice.id)}
                />
                <span className="provider-check" aria-hidden="true">
                  {chosen ? <Check size={13} strokeWidth={3} /> : null}
                </span>
                <span>{choice.label}</span>
              </label>
            );
          })}
        </div>
      </fieldset>

      <button type="submit" className="primary-button" disabled={props.busy}>
        {props.busy ? (
          <>
            <LoaderCircle className="spin" aria-hidden="true" size={18} />
            {t("Создаём защищённый запрос")}
          </>
        ) : (
          <>
            <ExternalLink aria-hidden="true" size={18} />
            {t("Подключить через браузер")}
          </>
        )}
      </button>

      <p className="form-hint">
        {props.activationScope === "selected_projects"
          ? t("Проекты отметите в карточке компьютера после подключения.")
          : t("После подтверждения вы вернётесь в приложение.")}
      </p>
    </form>
  );
}
