import { Check, ExternalLink } from "lucide-react";
import * as bridge from "../../bridge/commands";
import type { ConnectionCheck, FirstUse } from "../../bridge/records";
import { useLocale } from "../../i18n/LocaleProvider";
import type { Translate } from "../../i18n/translate";
import { firstStepsView, hintAppName, STEPS, type Step } from "./model";

function stepTitle(t: Translate, step: Step): string {
  switch (step) {
    case "computer":
      return t("Компьютер подключён");
    case "apps":
      return t("ИИ-приложения отвечают");
    case "task":
      return t("Агент создал первую задачу");
    case "memory":
      return t("Решение сохранено в памяти");
  }
}

function stepHint(t: Translate, step: Step, app: string): string {
  switch (step) {
    case "computer":
      return "";
    case "apps":
      return t("Запустите {0} на этом компьютере — шаг отметится, когда агент впервые обратится к Orlend.", app);
    case "task":
      return t(
        "Откройте {0} в папке проекта и напишите: «Создай в Orlend задачу: проверить, что агент видит задачи».",
        app,
      );
    case "memory":
      return t(
        "Попросите агента запомнить решение и одобрите его на сайте — в следующих сеансах агент найдёт его сам.",
        app,
      );
  }
}

const openPage = (page: string) => {
  bridge.openConsolePage(page).catch(() => {
    // Nothing to show: the link simply did not open.
  });
};

// What is left of the first-use checklist.
export function FirstStepsPanel({ firstUse, check }: { firstUse: FirstUse | null; check: ConnectionCheck | null }) {
  const { t } = useLocale();
  const view = firstStepsView(firstUse);
  if (!view || !firstUse) return null;
  const app = hintAppName(t, firstUse, check);
  return (
    <section className="first-use" aria-labelledby="first-use-title">
      <div className="first-use-head">
        <h2 id="first-use-title">{t("Первые шаги")}</h2>
        <span className="first-use-progress">{t("{0} из {1}", view.doneCount, STEPS.length)}</span>
      </div>
      <ol className="first-use-steps">
        {STEPS.map((step) => {
          const done = view.done[step];
          const current = view.current === step;
          const hint = current ? stepHint(t, step, app) : "";
          const classes = [done ? "done" : "", current ? "current" : ""].filter(Boolean).join(" ");
          return (
            <li key={step} className={classes || undefined}>
              <span className="first-use-mark" aria-hidden="true">
                {done ? <Check size={12} strokeWidth={3} /> : null}
              </span>
              <div className="first-use-text">
                <span>
                  {stepTitle(t, step)}
                  <span className="visually-hidden">{done ? t(": готово") : t(": ещё не сделано")}</span>
                </span>
                {hint !== "" ? <p className="first-use-hint">{hint}</p> : null}
                {current && step === "task" ? (
                  <button type="button" className="link-button" onClick={() => openPage("/work")}>
                    {t("Открыть задачи")}
                    <ExternalLink aria-hidden="true" size={13} />
                  </button>
                ) : null}
                {current && step === "memory" ? (
                  <button type="button" className="link-button" onClick={() => openPage("/memory")}>
                    {t("Открыть память")}
                    <ExternalLink aria-hidden="true" size={13} />
                  </button>
                ) : null}
              </div>
            </li>
          );
        })}
      </ol>
    </section>
  );
}
