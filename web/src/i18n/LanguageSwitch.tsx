import { useLocale } from "./LocaleProvider";
import type { Locale } from "./translate";

// The labels are the same in both languages.
const OPTIONS: ReadonlyArray<[Locale, string]> = [
  ["ru", "Ру"],
  ["en", "En"],
];

export function LanguageSwitch() {
  const { locale, setLocale, t } = useLocale();
  return (
    <div role="group" className="language-switch" aria-label={t("Язык")}>
      {OPTIONS.map(([language, label]) => (
        <button
          key={language}
          type="button"
          className={language === locale ? "language-option active" : "language-option"}
          aria-pressed={language === locale}
          onClick={() => setLocale(language)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}
