import { Check, ExternalLink, LoaderCircle, Monitor } from "lucide-react";
import { type ReactNode, useId } from "react";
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

// One pressable option of the form: its input (a checkbox or a radio), the
// drawn check and the label.
function ChoiceOption(props: { chosen: boolean; label: string; children: ReactNode }) {
  return (
    <label className={props.chosen ? "provider-option selected" : "provider-option"}>
      {props.children}
      <span className="provider-check" aria-hidden="true">
        {props.chosen ? <Check size={13} strokeWidth={3} /> : null}
      </span>
      <span>{props.label}</span>
    </label>
  );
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
              <ChoiceOption key={choice.id} chosen={chosen} label={choice.label}>
                <input type="checkbox" checked={chosen} onChange={() => props.onToggleApp(choice.id)} />
              </ChoiceOption>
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
              <ChoiceOption key={choice.id} chosen={chosen} label={choice.label}>
                <input
                  type="radio"
                  name="activationScope"
                  value={choice.id}
                  checked={chosen}
                  onChange={() => props.onScopeChange(choice.id)}
                />
              </ChoiceOption>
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
