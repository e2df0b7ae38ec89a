import type { AuthorizationStatus } from "../../bridge/records";
import { authorizationReasonText } from "../../catalogue/resolvers";
import { useLocale } from "../../i18n/LocaleProvider";
import { Mascot } from "../../mascot/Mascot";

export interface ActionRequiredViewProps {
  busy: boolean;
  status: AuthorizationStatus;
  onUnlock: () => void;
  onStart: () => void;
}

// A plain stand-in until the enrolment views are built. The reason is looked
// up through the resolver, so a reason this page does not know still shows
// a text.
export function ActionRequiredView(props: ActionRequiredViewProps) {
  const { t } = useLocale();
  const { title, body } = authorizationReasonText(t, props.status.reason);
  const unlock = props.status.action === "unlock_credentials";
  return (
    <div className="center-state">
      <Mascot state="error" />
      <h2>{title}</h2>
      <p>{body}</p>
      <button
        type="button"
        className="primary-button"
        disabled={props.busy}
        onClick={unlock ? props.onUnlock : props.onStart}
      >
        {props.busy ? t("Открываем…") : unlock ? t("Продолжить в macOS") : t("Начать заново")}
      </button>
    </div>
  );
}
