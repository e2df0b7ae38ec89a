import { describe, expect, it } from "vitest";
import type { SyncOverview } from "../../bridge/records";
import { translate, type Locale } from "../../i18n/translate";
import { appCount, formatDate, isStale, notificationSentence, readSettings } from "./model";

const t = (language: Locale) => (text: string, ...args: (string | number)[]) => translate(language, text, ...args);

describe("the count of applications", () => {
  it("follows the Russian plural rule, and translates only the word", () => {
    const cases: Array<[number, string]> = [
      [0, "0 приложений"], [1, "1 приложение"], [2, "2 приложения"], [4, "4 приложения"], [5, "5 приложений"],
      [11, "11 приложений"], [12, "12 приложений"], [14, "14 приложений"], [21, "21 приложение"],
      [22, "22 приложения"], [101, "101 приложение"], [111, "111 приложений"], [112, "112 приложений"], [124, "124 приложения"],
    ];
    expect(cases.map(([n]) => appCount(t("ru"), n))).toEqual(cases.map(([, text]) => text));
    expect([1, 2, 5].map((n) => appCount(t("en"), n))).toEqual(["1 app", "2 apps", "5 apps"]);
  });
});

describe("dates", () => {
  it("show day, month name, hour and minute, and nothing for a missing or unreadable time", () => {
    const local = new Date(2026, 0, 5, 7, 3, 59);
    const ru = formatDate("ru", local.toISOString());
    expect(ru).toMatch(/^5 января,? (в )?07:03$/);
    expect(formatDate("en", local.toISOString())).toMatch(/^5 January,? (at )?07:03$/);
    for (const text of [null, undefined, "", "yesterday", "2026-13-45T99:00:00Z"]) {
      expect(formatDate("ru", text)).toBe("");
    }
  });
});

describe("a stale check", () => {
  const overview = (state: string, completedAt: string | null) =>
    ({ installed: true, state, completedAt, stage: null, reason: null, owner: "companion", lastSuccessAt: null, nextRunAt: null }) as SyncOverview;
  const check = (checkedAt: string) => ({ checkedAt, status: "ok", apps: [] });

  it("is one older than the run that completed, or one whose times cannot be compared", () => {
    const cases: Array<[string, string, string | null, boolean]> = [
      ["2026-12-12T09:00:00Z", "succeeded", "2026-12-12T10:00:00Z", true],
      ["2026-12-12T10:00:00Z", "succeeded", "2026-12-12T10:00:00Z", false],
      ["2026-12-12T11:00:00Z", "succeeded", "2026-12-12T10:00:00Z", false],
      ["garbage", "succeeded", "2026-12-12T10:00:00Z", true],
      ["2026-12-12T11:00:00Z", "succeeded", "garbage", true],
      ["2026-12-12T09:00:00Z", "failed", "2026-12-12T10:00:00Z", false],
      ["2026-12-12T09:00:00Z", "succeeded", null, false],
    ];
    for (const [checkedAt, state, completedAt, stale] of cases) {
      expect(isStale(check(checkedAt), overview(state, completedAt)), `${checkedAt} ${state} ${completedAt}`).toBe(stale);
    }
    expect(isStale(null, overview("succeeded", "2026-12-12T10:00:00Z"))).toBe(false);
  });
});

describe("notification settings as read", () => {
  it("keep only items with an id, and read a missing owner answer as known", () => {
    const read = readSettings({ onThisComputer: true, permission: "denied", recent: [{ id: "a", title: "T" }, { title: "no id" }, null] });
    expect(read).toEqual({
      onThisComputer: true, enabled: null, ownerKnown: true, permitted: false, permission: "denied",
      recent: [{ id: "a", title: "T", body: "", url: "", path: "" }],
    });
    expect(readSettings("nope")).toBeNull();
  });
});

describe("the notification row's sentence", () => {
  const settings = (permission: string, permitted: boolean) =>
    ({ onThisComputer: true, enabled: true, ownerKnown: true, permitted, permission, recent: [] });

  // On Linux "unavailable" means that no desktop notification service
  // answers: the row says so rather than blaming the build or the settings.
  it("says what is missing when no notification service runs, in both languages", () => {
    const cases: Array<[Locale, string]> = [
      ["ru", "Уведомления недоступны: на рабочем столе не запущена служба уведомлений."],
      ["en", "Notifications are unavailable: no notification service is running on this desktop."],
    ];
    for (const [language, sentence] of cases) {
      expect(notificationSentence(t(language), settings("unavailable", false))).toBe(sentence);
    }
    expect(notificationSentence(t("en"), settings("allowed", true))).toBe(
      translate("en", "Покажем, когда вам назначат задачу, упомянут вас или попросят согласовать."),
    );
  });
});
