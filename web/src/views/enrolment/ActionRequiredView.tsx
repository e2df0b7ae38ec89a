import { LoaderCircle, RefreshCw } from "lucide-react";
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

// The reason is looked up through the resolver, so a reason this page does
// not know still shows the general text. Only the unlock action unlocks;
// every other action starts again with the form's values.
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
        {props.busy ? (
          <>
            <LoaderCircle className="spin" aria-hidden="true" size={18} />
            {t("Открываем…")}
          </>
        ) : (
          <>
            <RefreshCw aria-hidden="true" size={18} />
            {unlock ? t("Продолжить в системе") : t("Начать заново")}
          </>
        )}
      </button>
    </div>
  );
}
