// Translation and the language at start. Every text is named by its Russian
// sentence; English comes from one table keyed by that sentence.
import { englishTexts } from "./english";

export type Locale = "ru" | "en";

export type TextArgument = string | number;

export type Translate = (text: string, ...args: TextArgument[]) => string;

// The local storage item that remembers the user's choice.
export const LOCALE_STORAGE_KEY = "orlend-locale";

// The Russian sentence in `language`, placeholders "{0}".."{n}" filled in
// argument order. Filling splits and joins, so "$&" or "$1" in an argument
// stays as written; a placeholder without an argument stays too.
export function translate(language: Locale, text: string, ...args: TextArgument[]): string {
  let result = language === "en" ? (englishTexts.get(text) ?? text) : text;
  args.forEach((arg, index) => {
    result = result.split(`{${index}}`).join(String(arg));
  });
  return result;
}

function storedLocale(): string | null {
  try {
    return window.localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null;
  }
}

// A stored "ru" or "en" wins; anything else is ignored, and the system's
// preferred language decides: Russian for a tag beginning "ru", else English.
export function initialLocale(): Locale {
  const stored = storedLocale();
  if (stored === "ru" || stored === "en") return stored;
  const tag = typeof navigator === "undefined" ? "" : (navigator.language ?? "");
  return tag.toLowerCase().startsWith("ru") ? "ru" : "en";
}

// Remembers the choice; a storage that refuses keeps it for this page only.
export function storeLocale(language: Locale): void {
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, language);
  } catch {
    // Not remembered; the running page keeps the choice.
  }
}

// The region tag dates are formatted for.
export function regionTag(language: Locale): string {
  return language === "ru" ? "ru-RU" : "en-GB";
}

// Marks a sentence that is stored now and translated when shown. The
// English-table check finds it like a call of `t`.
export function phrase(text: string): string {
  return text;
}
