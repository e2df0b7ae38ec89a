import { CircleCheck, LoaderCircle, RefreshCw, TriangleAlert } from "lucide-react";
import type { SyncOverview } from "../../bridge/records";
import { useLocale } from "../../i18n/LocaleProvider";
import type { ConnectionCheckTracker } from "./hooks";
import { appLabel, checkFailureText, formatDate, isProblemApp, problemLines, statusView } from "./model";

interface SyncStatusPanelProps {
  overview: SyncOverview;
  tracker: ConnectionCheckTracker;
  onSync: () => void;
  onRestore: () => void;
}

const ICONS = { loader: LoaderCircle, ok: CircleCheck, warning: TriangleAlert, refresh: RefreshCw };

// Whether synchronization is installed, running, done or broken, and what
// the last connection check found.
export function SyncStatusPanel({ overview, tracker, onSync, onRestore }: SyncStatusPanelProps) {
  const { t, locale } = useLocale();
  const errorText = tracker.error ? checkFailureText(t, tracker.error.failure) : null;
  const view = statusView(t, locale, overview, {
    check: tracker.check,
    checking: tracker.checking,
    supported: tracker.supported,
    error: errorText,
  });
  const Icon = ICONS[view.icon];
  const apps = tracker.check?.apps ?? [];
  const problemApps = apps.filter(isProblemApp);
  const okLabels = apps.filter((app) => !isProblemApp(app)).map((app) => appLabel(t, app.provider));
  const checkedAt = formatDate(locale, tracker.check?.checkedAt);
  const press = () => {
    tracker.afterSync();
    if (view.button.action === "restore") onRestore();
    else onSync();
  };

  return (
    <section
      className={view.statusClass ? `status-panel ${view.statusClass}` : "status-panel"}
      aria-live="polite"
      aria-labelledby="status-title"
    >
      <div className="status-row">
        <div className="sync-summary">
          <Icon aria-hidden="true" size={18} className={view.icon === "loader" ? "spin" : undefined} />
          <div className="sync-summary-text">
            <p id="status-title" className="status-title">
              {view.title}
            </p>
            {view.detail ? <p className="sync-detail">{view.detail}</p> : null}
            {view.facts ? <p className="sync-facts">{view.facts}</p> : null}
          </div>
        </div>
        <button type="button" className="secondary-button" disabled={view.button.disabled} onClick={press}>
          {view.button.label}
        </button>
      </div>
      {view.detailsShown && tracker.check && problemApps.length > 0 ? (
        <div className="check-results">
          <ul className="check-apps">
            {problemApps.map((app, index) => (
              <li key={`${app.provider}-${index}`}>
                <TriangleAlert aria-hidden="true" size={15} />
                <div>
                  <strong>{appLabel(t, app.provider)}</strong>
                  {problemLines(t, tracker.check!, app).map((line, lineIndex) => (
                    <p key={lineIndex}>{line}</p>
                  ))}
                </div>
              </li>
            ))}
          </ul>
          {okLabels.length > 0 ? <p className="check-working">{t("Работают: {0}.", okLabels.join(", "))}</p> : null}
          <p className="sync-facts">{t("Проверено {0}", checkedAt)}</p>
        </div>
      ) : null}
      {view.detailsShown && problemApps.length === 0 && okLabels.length > 0 ? (
        <details className="status-details">
          <summary>{t("Подробнее")}</summary>
          <p>{t("Задачи, память и контекст отвечают: {0}.", okLabels.join(", "))}</p>
          <p className="sync-facts">{t("Проверено {0}", checkedAt)}</p>
        </details>
      ) : null}
      {errorText !== null ? (
        <p className="consent-error" role="alert">
          {errorText}
        </p>
      ) : null}
    </section>
  );
}
