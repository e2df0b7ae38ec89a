import { useEffect, useId, useRef, useState } from "react";
import { disconnectComputer, openConsolePage } from "../../bridge/commands";
import { failureText, type ConnectedAccount, type DisconnectOutcome } from "../../bridge/records";
import { projectScopeTexts } from "../../catalogue/tables";
import { useLocale } from "../../i18n/LocaleProvider";
import type { Translate } from "../../i18n/translate";

export interface AccountPanelProps {
  account: ConnectedAccount | null;
  disabled: boolean;
  onDisconnectOutcome: (outcome: DisconnectOutcome) => void;
}

// A failure's own message when it has one to read, the page's sentence
// otherwise.
export function disconnectFailureText(t: Translate, failure: unknown): string {
  return failureText(failure) ?? t("Не удалось отключить компьютер. Повторите попытку.");
}

function ConnectionSentence({ account }: { account: ConnectedAccount | null }) {
  const { t } = useLocale();
  if (account === null) return <p>{t("Этот компьютер подключён к вашему аккаунту Orlend.")}</p>;
  const owner = account.ownerName ?? "";
  return (
    <p>
      {t("Этот компьютер подключён к пространству")} <strong>«{account.organizationName}»</strong>
      {owner !== "" ? (
        <>
          {", "}
          {t("аккаунт")} <strong>{owner}</strong>
        </>
      ) : null}
      .
    </p>
  );
}

// Keeps its own confirmation, running flag and failure text. After a
// disconnect that answered, it stays running: the application view reads the
// snapshot again and this panel goes away with the workspace.
export function AccountPanel(props: AccountPanelProps) {
  const { t } = useLocale();
  const [confirming, setConfirming] = useState(false);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const titleId = useId();
  const mounted = useRef(true);
  // Closing the confirmation gives the focus back to the link that opened it.
  const link = useRef<HTMLButtonElement>(null);
  const reopenedLink = useRef(false);
  useEffect(() => {
    if (!confirming && reopenedLink.current) link.current?.focus();
    reopenedLink.current = confirming;
  }, [confirming]);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const scope = projectScopeTexts(t);

  async function disconnect() {
    setRunning(true);
    setFailure(null);
    let outcome: DisconnectOutcome;
    try {
      outcome = await disconnectComputer();
    } catch (error) {
      if (!mounted.current) return;
      setFailure(disconnectFailureText(t, error));
      setRunning(false);
      return;
    }
    props.onDisconnectOutcome(outcome);
  }

  return (
    <section className="connected-account">
      <ConnectionSentence account={props.account} />
      <p className="memory-model">
        {scope.sentence}{" "}
        <button
          type="button"
          className="link-button"
          onClick={() => {
            openConsolePage("/start").catch(() => {
              // Nothing to tell: the link simply did not open.
            });
          }}
        >
          {scope.more}
        </button>
      </p>
      {confirming ? (
        <div className="connected-account-confirm" role="alertdialog" aria-labelledby={titleId}>
          <h3 id={titleId}>{t("Отключить этот компьютер?")}</h3>
          <p>
            {t(
              "Codex, Claude Code и другие приложения на нём потеряют доступ к задачам, памяти и контексту этого пространства. Из них уберётся всё, что добавило приложение: правила, навыки, хуки и подключения. Данные в сервисе не удаляются. После этого компьютер можно подключить к другому аккаунту.",
            )}
          </p>
          {failure !== null ? (
            <p className="connected-account-failure" role="alert">
              {failure}
            </p>
          ) : null}
          <div className="connected-account-actions">
            <button
              type="button"
              className="secondary-button"
              disabled={running}
              autoFocus
              onClick={() => {
                setConfirming(false);
                setFailure(null);
              }}
            >
              {t("Отмена")}
            </button>
            <button type="button" className="danger-button" disabled={running} onClick={() => void disconnect()}>
              {running ? t("Отключаем…") : t("Отключить")}
            </button>
          </div>
        </div>
      ) : (
        <div className="connected-account-links">
          <button
            ref={link}
            type="button"
            className="link-button"
            disabled={props.disabled}
            onClick={() => setConfirming(true)}
          >
            {t("Отключить этот компьютер")}
          </button>
        </div>
      )}
    </section>
  );
}
