import { afterEach, describe, expect, it, vi } from "vitest";
import { englishTexts } from "./english";
import { initialLocale, LOCALE_STORAGE_KEY, storeLocale, translate, type Locale, type TextArgument } from "./translate";

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("translate", () => {
  const cases: Array<[Locale, string, TextArgument[], string]> = [
    ["en", "Версия {0}", ["0.7.1"], "Version 0.7.1"],
    ["ru", "Версия {0}", ["0.7.1"], "Версия 0.7.1"],
    ["en", "Версия {0}", [], "Version {0}"],
    ["en", " (код {0})", ["timeout"], " (code timeout)"],
    ["en", "Компьютер отключён. ", [], "The computer is disconnected. "],
    ["en", "Компьютер отключён.", [], "Компьютер отключён."],
    ["en", "Текст без перевода", [], "Текст без перевода"],
    ["ru", "{0} не принял запрос {1} (код {2})", ["Сервис памяти", "при подключении", 503], "Сервис памяти не принял запрос при подключении (код 503)"],
    ["en", "{0} не принял запрос {1} (код {2})", ["A", "B", 503], "A rejected the request B (code 503)"],
    // Arguments are text, never patterns: no "$&" or "$1" expansion.
    ["ru", "Версия {0}", ["$& $1 $$ $'"], "Версия $& $1 $$ $'"],
    // Every occurrence is filled; an argument that holds a later placeholder is filled too.
    ["ru", "{0}-{0}-{1}", ["{1}", "x"], "x-x-x"],
    // Keys are own keys only.
    ["en", "constructor", [], "constructor"],
    ["en", "__proto__", [], "__proto__"],
    ["en", "toString", [], "toString"],
  ];
  it.each(cases)("%s %j with %j", (language, text, args, expected) => {
    expect(translate(language, text, ...args)).toBe(expected);
  });
});

function stubPage(options: { stored?: string | null; language?: string; storage?: "throws" }) {
  const written: Array<[string, string]> = [];
  const localStorage = {
    getItem(key: string) {
      if (options.storage === "throws") throw new Error("SecurityError");
      return key === LOCALE_STORAGE_KEY ? (options.stored ?? null) : null;
    },
    setItem(key: string, value: string) {
      if (options.storage === "throws") throw new Error("QuotaExceededError");
      written.push([key, value]);
    },
  };
  vi.stubGlobal("window", { localStorage });
  vi.stubGlobal("navigator", { language: options.language });
  return written;
}

describe("initialLocale", () => {
  const cases: Array<[string | null, string | undefined, Locale]> = [
    [null, "ru-RU", "ru"],
    [null, "RU", "ru"],
    [null, "ru", "ru"],
    [null, "uk-UA", "en"],
    [null, "be-BY", "en"],
    [null, "en-US", "en"],
    [null, undefined, "en"],
    [null, "", "en"],
    ["en", "ru-RU", "en"],
    ["ru", "en-US", "ru"],
    ["EN", "ru-RU", "ru"],
    ["de", "en-US", "en"],
  ];
  it.each(cases)("stored %j, system %j: %s", (stored, language, expected) => {
    stubPage({ stored, language });
    expect(initialLocale()).toBe(expected);
  });

  it("goes by the system when the storage cannot be read, and forgets a choice it cannot write", () => {
    stubPage({ language: "ru-RU", storage: "throws" });
    expect(initialLocale()).toBe("ru");
    expect(() => storeLocale("en")).not.toThrow();
  });

  it("writes the choice under its key", () => {
    const written = stubPage({ language: "ru-RU" });
    storeLocale("en");
    expect(written).toEqual([["orlend-locale", "en"]]);
  });
});

describe("englishTexts", () => {
  const placeholders = (text: string) => (text.match(/\{[0-2]\}/g) ?? []).sort();

  it("has an English text unlike its key, with exactly the key's placeholders", () => {
    for (const [russian, english] of englishTexts) {
      expect(english, russian).not.toBe(russian);
      expect(english.trim(), russian).not.toBe("");
      expect(placeholders(english), russian).toEqual(placeholders(russian));
    }
  });
});
