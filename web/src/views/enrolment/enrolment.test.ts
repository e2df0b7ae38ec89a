import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ConnectedAccount } from "../../bridge/records";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { AccountPanel } from "./AccountPanel";
import { groupedCode } from "./AwaitingBrowserView";

afterEach(() => vi.unstubAllGlobals());

// The panel as text, in the language the stored choice names.
function sentence(account: ConnectedAccount | null, language: "ru" | "en") {
  vi.stubGlobal("window", { localStorage: { getItem: () => language, setItem: () => undefined } });
  const markup = renderToStaticMarkup(
    createElement(LocaleProvider, null,
      createElement(AccountPanel, { account, disabled: false, onDisconnectOutcome: () => undefined })),
  );
  const first = /<p>(.*?)<\/p>/.exec(markup)![1];
  return first.replace(/<!-- -->/g, "");
}

describe("the account panel's connection sentence", () => {
  const account = (ownerName: string | null) => ({ organizationName: "Ромашка & Co", ownerName, computerName: "x" });
  it.each([
    [account("Анна"), "ru", "Этот компьютер подключён к пространству <strong>«Ромашка &amp; Co»</strong>, аккаунт <strong>Анна</strong>."],
    [account(null), "ru", "Этот компьютер подключён к пространству <strong>«Ромашка &amp; Co»</strong>."],
    [account(""), "ru", "Этот компьютер подключён к пространству <strong>«Ромашка &amp; Co»</strong>."],
    [null, "ru", "Этот компьютер подключён к вашему аккаунту Orlend."],
    [account("Ann"), "en", "This computer is connected to the space <strong>«Ромашка &amp; Co»</strong>, account <strong>Ann</strong>."],
    [null, "en", "This computer is connected to your Orlend account."],
  ] as const)("%j in %s", (given, language, expected) => {
    expect(sentence(given, language)).toBe(expected);
  });
});

describe("texts of the enrolment views", () => {
  it("groups a six-digit code as three and three", () => {
    expect(groupedCode("482913")).toBe("482 913");
  });
});
