import { describe, expect, it } from "vitest";
import { translate, type Locale, type Translate } from "../i18n/translate";
import { authorizationReasonText, checkReasonText, folderReasonText, syncFailureText } from "./resolvers";
import {
  authorizationReasonTexts,
  checkReasonTexts,
  companionFailureTexts,
  folderReasonTexts,
  projectScopeTexts,
  serviceLabels,
  serviceSubjectTexts,
  syncStageTexts,
  updateStatusTexts,
} from "./tables";

const ru: Translate = (text, ...args) => translate("ru", text, ...args);
const en: Translate = (text, ...args) => translate("en", text, ...args);
const tFor = (language: Locale) => (language === "ru" ? ru : en);

type Code = string | null;

describe("tables", () => {
  const tables: Array<[string, (t: Translate) => ReadonlyMap<string, unknown>, number]> = [
    ["updateStatusTexts", updateStatusTexts, 4],
    ["authorizationReasonTexts", authorizationReasonTexts, 10],
    ["companionFailureTexts", companionFailureTexts, 10],
    ["syncStageTexts", syncStageTexts, 12],
    ["serviceSubjectTexts", serviceSubjectTexts, 2],
    ["serviceLabels", serviceLabels, 3],
    ["checkReasonTexts", checkReasonTexts, 17],
    ["folderReasonTexts", folderReasonTexts, 4],
  ];

  it.each(tables)("%s holds its codes, translated, and only its own keys", (_name, table, size) => {
    const russian = table(ru);
    const english = table(en);
    expect(russian.size).toBe(size);
    expect([...english.keys()]).toEqual([...russian.keys()]);
    for (const [code, text] of english) expect(text, code).not.toEqual(russian.get(code));
    for (const key of ["constructor", "__proto__", "toString", "hasOwnProperty", ""]) {
      expect(russian.get(key)).toBeUndefined();
    }
  });

  it("has no text for the idle update check", () => {
    expect(updateStatusTexts(ru).has("idle")).toBe(false);
  });

  it("gives the same text for the two unreachable reasons and the two missing folders", () => {
    expect(checkReasonTexts(en).get("mcp_endpoint_unreachable")).toBe(checkReasonTexts(en).get("control_plane_unreachable"));
    expect(folderReasonTexts(ru).get("config_missing")).toBe(folderReasonTexts(ru).get("entry_missing"));
  });

  it("gives the project-scope sentence and its link", () => {
    expect(projectScopeTexts(en)).toEqual({
      sentence:
        "Memory and tasks are kept apart per project: the agent recognizes the project from the git repository of the folder you work in.",
      more: "More on the site",
    });
  });
});

describe("syncFailureText", () => {
  const cases: Array<[Locale, Code, Code, string]> = [
    ["ru", "companion", "trust_changed", "Проверка безопасности обновления не пройдена: ключ подписи изменился. Установите свежую версию приложения с сайта"],
    ["en", "companion", "trust_changed", "The update's safety check failed: the signing key has changed. Install a fresh copy of the application from the site"],
    ["ru", "companion", "client_runtime_probe_failed", "Новая версия синхронизации не запустилась, работает прежняя"],
    ["ru", "report", "client_runtime_probe_failed", "Новая версия синхронизации не запустилась, работает прежняя"],
    ["ru", "companion", "disk_full", "Синхронизация завершилась ошибкой"],
    // A companion code only counts under the stage "companion".
    ["en", "report", "trust_changed", "The server did not confirm the synchronization's result"],
    ["ru", "mcp_preflight", "agentMemory_credential_http_503", "Сервис памяти не принял запрос при получении ключа доступа (код 503)"],
    ["en", null, "agentMemory_credential_http_503", "The memory service rejected the request while fetching the access key (code 503)"],
    ["ru", null, "projectContext_initialize_timeout", "Сервис контекста проектов не ответил вовремя при подключении"],
    ["en", null, "projectContext_initialize_timeout", "The project context service did not answer in time while connecting"],
    ["en", null, "agentMemory_initialize_network", "The memory service is unreachable over the network while connecting"],
    ["ru", null, "projectContext_credential_invalid", "Сервис контекста проектов вернул некорректный ответ при получении ключа доступа"],
    // Near misses of the structured form fall to the stage or the general text.
    ["ru", "mcp_preflight", "agentMemory_credential_http_50", "Не удалось получить подключения памяти и контекста"],
    ["ru", "mcp_preflight", "agentMemory_credential_http_5030", "Не удалось получить подключения памяти и контекста"],
    ["ru", null, "agentMemory_connect_timeout", "Синхронизация завершилась ошибкой"],
    ["ru", null, "xagentMemory_credential_timeout", "Синхронизация завершилась ошибкой"],
    ["ru", null, "agentMemory_credential_timeout_", "Синхронизация завершилась ошибкой"],
    ["ru", null, "agentMemory_credential_http_٥٠٣", "Синхронизация завершилась ошибкой"],
    ["ru", "mcp_preflight", null, "Не удалось получить подключения памяти и контекста"],
    ["en", "mcp_preflight", null, "The memory and context connections could not be fetched"],
    ["ru", null, null, "Синхронизация завершилась ошибкой"],
    ["en", null, null, "The synchronization ended with an error"],
    ["ru", "constructor", "__proto__", "Синхронизация завершилась ошибкой"],
    ["ru", "companion", "constructor", "Синхронизация завершилась ошибкой"],
  ];
  it.each(cases)("%s stage %j reason %j", (language, stage, reason, expected) => {
    expect(syncFailureText(tFor(language), stage, reason)).toBe(expected);
  });
});

describe("checkReasonText", () => {
  const cases: Array<[Locale, Code, Code, string]> = [
    ["ru", "entry_missing", "ignored", "Подключение не записано в настройки приложения. Нажмите «Синхронизировать сейчас»."],
    ["en", "control_plane_unreachable", null, "No link to Orlend. Check the internet and press «Sync now»."],
    ["ru", "agentMemory_initialize_http_502", null, "Сервис ответил ошибкой (код 502). Нажмите «Синхронизировать сейчас»; если не пройдёт — напишите в поддержку."],
    ["en", "http_404", "message", "The service answered with an error (code 404). Press «Sync now»; if it persists, write to support."],
    ["ru", "upstream_http_5030", null, "Не удалось проверить (код upstream_http_5030). Нажмите «Синхронизировать сейчас»."],
    ["en", "odd_reason", "Сообщение как есть <b>", "Сообщение как есть <b>"],
    ["en", null, "Only the message", "Only the message"],
    ["ru", "quota", null, "Не удалось проверить (код quota). Нажмите «Синхронизировать сейчас»."],
    ["en", "quota", null, "The check failed (code quota). Press «Sync now»."],
    ["ru", null, null, "Не удалось проверить. Нажмите «Синхронизировать сейчас»."],
    ["en", null, "", "The check failed. Press «Sync now»."],
    ["en", "constructor", null, "The check failed (code constructor). Press «Sync now»."],
    ["ru", "$&", null, "Не удалось проверить (код $&). Нажмите «Синхронизировать сейчас»."],
  ];
  it.each(cases)("%s reason %j message %j", (language, reason, message, expected) => {
    expect(checkReasonText(tFor(language), reason, message)).toBe(expected);
  });
});

describe("folderReasonText", () => {
  const cases: Array<[Locale, Code, string]> = [
    ["ru", "config_missing", "в папке проекта нет подключений Orlend. Нажмите «Синхронизировать сейчас»."],
    ["ru", "entry_missing", "в папке проекта нет подключений Orlend. Нажмите «Синхронизировать сейчас»."],
    ["en", "untrusted", "Codex reads a project's connections only when you trust the project: open the folder in Codex and confirm the trust."],
    ["ru", null, "не удалось проверить. Нажмите «Синхронизировать сейчас»."],
    ["en", "gone", "the check failed (code gone). Press «Sync now»."],
    ["ru", "__proto__", "не удалось проверить (код __proto__). Нажмите «Синхронизировать сейчас»."],
  ];
  it.each(cases)("%s reason %j", (language, reason, expected) => {
    expect(folderReasonText(tFor(language), reason)).toBe(expected);
  });
});

describe("authorizationReasonText", () => {
  it("gives the table's title and body for a known reason", () => {
    expect(authorizationReasonText(en, "authorization_expired")).toEqual({
      title: "The confirmation window has expired",
      body: "The one-time request is no longer valid. Create a new one — the old one cannot be used.",
    });
  });

  const unknown: Array<[Code | undefined, string]> = [
    [null, "Запустите подключение заново."],
    [undefined, "Запустите подключение заново."],
    ["", "Запустите подключение заново."],
    ["new_reason", "Запустите подключение заново. (код new_reason)"],
    ["constructor", "Запустите подключение заново. (код constructor)"],
  ];
  it.each(unknown)("gives a general text for reason %j", (reason, body) => {
    expect(authorizationReasonText(ru, reason)).toEqual({ title: "Подключение остановлено", body });
  });
});
