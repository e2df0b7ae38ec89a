import type { ActivationScope } from "../../bridge/records";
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

// A plain stand-in until the enrolment views are built: the name field and
// the start button, enough to run the start action.
export function SetupForm(props: SetupFormProps) {
  const { t } = useLocale();
  return (
    <form
      className="setup-form"
      onSubmit={(event) => {
        event.preventDefault();
        props.onStart();
      }}
    >
      <h2>{t("Добавить компьютер")}</h2>
      <label className="field">
        <span>{t("Название компьютера")}</span>
        <input
          type="text"
          value={props.computerName}
          maxLength={200}
          autoComplete="off"
          onChange={(event) => props.onNameChange(event.target.value)}
        />
      </label>
      <button type="submit" className="primary-button" disabled={props.busy}>
        {props.busy ? t("Создаём защищённый запрос") : t("Подключить через браузер")}
      </button>
    </form>
  );
}
