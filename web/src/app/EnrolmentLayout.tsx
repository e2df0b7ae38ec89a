import { LoaderCircle } from "lucide-react";
import { useLocale } from "../i18n/LocaleProvider";
import { ActionRequiredView } from "../views/enrolment/ActionRequiredView";
import { AwaitingBrowserView } from "../views/enrolment/AwaitingBrowserView";
import { RedeemingView } from "../views/enrolment/RedeemingView";
import { SetupForm } from "../views/enrolment/SetupForm";
import type { AppActions } from "./actions";
import { ErrorDisplay } from "./ErrorDisplay";
import { FootprintSheetSlot, FootprintSummarySlot } from "./hosted";
import { LaunchAtLoginRow } from "./LaunchAtLoginRow";
import type { AppState } from "./state";

// Where the error display stands: under the awaiting-browser view's heading
// while the code is shown, at the bottom of the panel otherwise.
function awaitingCode(state: AppState): boolean {
  return !state.loading && state.snapshot.authorization?.phase === "awaiting_browser";
}

function PrimaryView({ state, actions }: { state: AppState; actions: AppActions }) {
  const { t } = useLocale();
  const status = state.snapshot.authorization;
  if (state.loading) {
    return (
      <div className="center-state">
        <LoaderCircle className="spin" aria-hidden="true" size={22} />
        <h2>{t("Проверяем подключение")}</h2>
        <p>{t("Это займёт несколько секунд.")}</p>
      </div>
    );
  }
  switch (status?.phase) {
    case "awaiting_browser":
      return (
        <AwaitingBrowserView
          busy={state.busy}
          confirmationCode={status.confirmationCode ?? ""}
          onOpenBrowser={() => void actions.openApprovalPage()}
          onCancel={() => void actions.cancel()}
          notice={state.error ? <ErrorDisplay message={state.error} onDismiss={actions.dismissError} /> : null}
        />
      );
    case "redeeming":
      return <RedeemingView />;
    case "action_required":
      return (
        <ActionRequiredView
          busy={state.busy}
          status={status}
          onUnlock={() => void actions.unlock()}
          onStart={() => void actions.start(state)}
        />
      );
    default:
      return (
        <SetupForm
          busy={state.busy}
          computerName={state.computerName}
          chosenApps={state.chosenApps}
          activationScope={state.activationScope}
          onNameChange={actions.setComputerName}
          onToggleApp={actions.toggleApp}
          onScopeChange={actions.setScope}
          onStart={() => void actions.start(state)}
        />
      );
  }
}

export function EnrolmentLayout({ state, actions }: { state: AppState; actions: AppActions }) {
  const { t } = useLocale();
  const restoring = state.snapshot.authorization?.action === "unlock_credentials";
  return (
    <main className="workspace">
      <header className="intro">
        <h1>{restoring ? t("Восстановите подключение") : t("Подключите этот компьютер")}</h1>
        <p className="lede">
          {restoring
            ? t("Разрешите приложению прочитать ранее сохранённый доступ.")
            : t(
                "Приложение подключит этот компьютер к Orlend и добавит в выбранные ИИ-приложения правила, навыки, хуки и подключения. Ваши тексты и настройки останутся.",
              )}
        </p>
      </header>
      <div className="content-grid">
        <section className="primary-panel" aria-live="polite">
          <PrimaryView state={state} actions={actions} />
          {state.error && !awaitingCode(state) ? (
            <ErrorDisplay message={state.error} onDismiss={actions.dismissError} />
          ) : null}
        </section>
        <aside className="side-rail">
          <h2>{t("Что изменится на компьютере")}</h2>
          <FootprintSummarySlot
            apps={state.chosenApps}
            scope={state.activationScope}
            onOpen={actions.openFootprint}
          />
          <LaunchAtLoginRow
            on={state.snapshot.launchAtLogin}
            disabled={!state.snapshot.nativeRuntime}
            onToggle={() => void actions.toggleLaunchAtLogin(state)}
          />
        </aside>
      </div>
      {state.footprintOpen ? (
        <FootprintSheetSlot apps={state.chosenApps} scope={state.activationScope} onClose={actions.closeFootprint} />
      ) : null}
    </main>
  );
}
