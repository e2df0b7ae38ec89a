// Resolvers for codes that may lie outside the tables. They never fail: a
// code nobody knows ends in a general sentence, with the raw code in the
// code suffix where one was given.
import type { Translate } from "../i18n/translate";
import {
  authorizationReasonTexts,
  checkReasonTexts,
  companionFailureTexts,
  folderReasonTexts,
  serviceSubjectTexts,
  servicePhaseTexts,
  syncStageTexts,
  type TitledText,
} from "./tables";

type Code = string | null | undefined;

// An empty text carries no code.
function present(code: Code): code is string {
  return typeof code === "string" && code.length > 0;
}

function capitalized(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// service _ phase _ outcome, the whole reason: the form the sync client uses
// for failures of the memory and project context services.
const STRUCTURED =
  /^(agentMemory|projectContext)_(credential|initialize)_(?:http_([0-9]{3})|(timeout|network|invalid))$/;

function structuredServiceText(t: Translate, reason: string): string | null {
  const match = STRUCTURED.exec(reason);
  if (!match) return null;
  const [, service, phase, httpCode, outcome] = match;
  const subject = serviceSubjectTexts(t).get(service) ?? service;
  const phaseText = servicePhaseTexts(t).get(phase) ?? phase;
  if (httpCode !== undefined) return t("{0} не принял запрос {1} (код {2})", subject, phaseText, httpCode);
  switch (outcome) {
    case "timeout":
      return t("{0} не ответил вовремя {1}", subject, phaseText);
    case "network":
      return t("{0} недоступен по сети {1}", subject, phaseText);
    default:
      return t("{0} вернул некорректный ответ {1}", subject, phaseText);
  }
}

// The sentence for a failed sync run, from its stage and reason.
export function syncFailureText(t: Translate, stage: Code, reason: Code): string {
  if (stage === "companion" && present(reason)) {
    const text = companionFailureTexts(t).get(reason);
    if (text !== undefined) return text;
  }
  if (reason === "client_runtime_probe_failed") {
    return t("Новая версия синхронизации не запустилась, работает прежняя");
  }
  if (present(reason)) {
    const text = structuredServiceText(t, reason);
    if (text !== null) return text;
  }
  if (present(stage)) {
    const text = syncStageTexts(t).get(stage);
    if (text !== undefined) return capitalized(text);
  }
  return t("Синхронизация завершилась ошибкой");
}

function codeSuffix(t: Translate, reason: Code): string {
  return present(reason) ? t(" (код {0})", reason) : "";
}

// The sentence for an application's or a service's connection check.
export function checkReasonText(t: Translate, reason: Code, message: Code): string {
  if (present(reason)) {
    const text = checkReasonTexts(t).get(reason);
    if (text !== undefined) return text;
    const http = /http_([0-9]{3})$/.exec(reason);
    if (http) {
      return t(
        "Сервис ответил ошибкой (код {0}). Нажмите «Синхронизировать сейчас»; если не пройдёт — напишите в поддержку.",
        http[1],
      );
    }
  }
  if (present(message)) return message;
  return t("Не удалось проверить{0}. Нажмите «Синхронизировать сейчас».", codeSuffix(t, reason));
}

// The sentence for one project folder; it begins in lower case.
export function folderReasonText(t: Translate, reason: Code): string {
  if (present(reason)) {
    const text = folderReasonTexts(t).get(reason);
    if (text !== undefined) return text;
  }
  return t("не удалось проверить{0}. Нажмите «Синхронизировать сейчас».", codeSuffix(t, reason));
}

// Title and body for an enrolment that asks the user to act. A reason this
// page does not know, or none at all, gets a general text instead of nothing,
// with the raw code in the code suffix.
export function authorizationReasonText(t: Translate, reason: Code): TitledText {
  if (present(reason)) {
    const text = authorizationReasonTexts(t).get(reason);
    if (text !== undefined) return text;
  }
  return {
    title: t("Подключение остановлено"),
    body: t("Запустите подключение заново.") + codeSuffix(t, reason),
  };
}
