import { TriangleAlert, X } from "lucide-react";
import { useLocale } from "../i18n/LocaleProvider";
import { messageText, type Message } from "./messages";

// The one message of the application view. The text is rendered as text:
// a native message may hold anything.
export function ErrorDisplay({ message, onDismiss }: { message: Message; onDismiss: () => void }) {
  const { t } = useLocale();
  return (
    <div className="inline-alert" role="alert">
      <TriangleAlert aria-hidden="true" size={18} />
      <p>{messageText(t, message)}</p>
      <button type="button" className="icon-button" aria-label={t("Закрыть сообщение")} onClick={onDismiss}>
        <X aria-hidden="true" size={16} />
      </button>
    </div>
  );
}
