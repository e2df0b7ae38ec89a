import { describe, expect, it } from "vitest";
import { translate, type Locale } from "../i18n/translate";
import { disconnectFailureText } from "../views/enrolment/AccountPanel";
import { checkFailureText, notificationFailureText } from "../views/workspace/model";
import { failureMessage, messageText } from "./messages";

const t = (language: Locale) => (text: string, ...args: (string | number)[]) => translate(language, text, ...args);

// Every place that shows a failed command follows one rule: the failure's own
// message when it has something to read, else that place's own sentence.
const places: Array<[string, (language: Locale, failure: unknown) => string, string]> = [
  [
    "the error display",
    (language, failure) => messageText(t(language), failureMessage(failure)),
    "Не удалось связаться с Orlend. Проверьте сеть и повторите попытку.",
  ],
  ["the account panel", (language, failure) => disconnectFailureText(t(language), failure), "Не удалось отключить компьютер. Повторите попытку."],
  ["the notification row", (language, failure) => notificationFailureText(t(language), failure), "Не удалось изменить уведомления. Повторите позже."],
  [
    "the connection check",
    (language, failure) => checkFailureText(t(language), failure),
    "Не удалось связаться с Orlend. Проверьте сеть и повторите попытку.",
  ],
];

const withoutMessage: unknown[] = [
  { code: "x", message: "" },
  { code: "x", message: "   " },
  { code: "x", message: 42 },
  { code: "x", message: null },
  { code: "x" },
  Object.create({ message: "inherited" }),
  "socket closed",
  null,
  undefined,
];

describe("failure texts", () => {
  it.each(places)("%s shows a native message as written", (_place, show) => {
    expect(show("ru", { code: "x", message: "Сервис занят <b>503</b>" })).toBe("Сервис занят <b>503</b>");
    expect(show("en", { code: "x", message: "Сервис занят" })).toBe("Сервис занят");
  });

  it.each(places)("%s gives its own sentence for an empty or missing message", (_place, show, sentence) => {
    for (const failure of withoutMessage) {
      expect(show("ru", failure), JSON.stringify(failure)).toBe(sentence);
      expect(show("en", failure), JSON.stringify(failure)).toBe(translate("en", sentence));
    }
  });
});
