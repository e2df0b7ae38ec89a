import { Bell } from "lucide-react";
import { useLocale } from "../../i18n/LocaleProvider";
import type { NotificationControl } from "./hooks";
import { notificationFailureText, notificationSentence } from "./model";

// The attention items that wait for the user, newest first.
export function AttentionPanel({ control }: { control: NotificationControl }) {
  const { t } = useLocale();
  const recent = control.settings?.recent ?? [];
  if (recent.length === 0) return null;
  return (
    <section className="attention-panel" aria-labelledby="attention-title">
      <div className="attention-head">
        <Bell aria-hidden="true" size={16} />
        <h2 id="attention-title">{t("Ждут вас")}</h2>
        <span className="attention-count">{recent.length}</span>
      </div>
      <ul>
        {recent.map((item) => (
          <li key={item.id}>
            <div>
              <strong>{item.title}</strong>
              <p>{item.body}</p>
            </div>
            <button type="button" className="secondary-button" onClick={() => control.open(item.id)}>
              {t("Открыть")}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// The switch for notifications on this computer, with what they do now.
export function NotificationRow({ control, nativeRuntime }: { control: NotificationControl; nativeRuntime: boolean }) {
  const { t } = useLocale();
  const settings = control.settings;
  if (settings === null) return null;
  const note = control.error ? notificationFailureText(t, control.error.failure) : notificationSentence(t, settings);
  return (
    <>
      <label className="setting-row">
        <span className="setting-row-text">
          {t("Уведомления на этом компьютере")}
          <small className={control.error ? "setting-error" : undefined}>{note}</small>
        </span>
        <span className="switch-control">
          <input
            type="checkbox"
            checked={settings.onThisComputer}
            disabled={!nativeRuntime || control.busy}
            onChange={control.toggle}
          />
          <span className="switch-track" aria-hidden="true" />
        </span>
      </label>
      {settings.onThisComputer && settings.permission === "denied" ? (
        <div className="setting-action">
          <button type="button" className="secondary-button" onClick={control.openSystemSettings}>
            {t("Открыть настройки уведомлений")}
          </button>
        </div>
      ) : null}
    </>
  );
}
