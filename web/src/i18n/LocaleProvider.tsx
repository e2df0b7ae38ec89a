import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { initialLocale, storeLocale, translate, type Locale, type TextArgument, type Translate } from "./translate";

interface LocaleContextValue {
  locale: Locale;
  setLocale: (language: Locale) => void;
}

const LocaleContext = createContext<LocaleContextValue | null>(null);

export function LocaleProvider({ children }: { children: ReactNode }) {
  const [locale, setCurrent] = useState<Locale>(initialLocale);
  const setLocale = useCallback((language: Locale) => {
    setCurrent(language);
    storeLocale(language);
  }, []);
  const value = useMemo(() => ({ locale, setLocale }), [locale, setLocale]);
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

export interface LocaleTools extends LocaleContextValue {
  t: Translate;
}

// A new `t` with every change of language, so everything that uses it
// renders in the new language at once.
export function useLocale(): LocaleTools {
  const context = useContext(LocaleContext);
  if (!context) throw new Error("useLocale outside LocaleProvider");
  const { locale, setLocale } = context;
  const t = useCallback(
    (text: string, ...args: TextArgument[]) => translate(locale, text, ...args),
    [locale],
  );
  return { locale, setLocale, t };
}
