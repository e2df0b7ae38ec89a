// The one message of the error display. It is kept as what to show rather
// than the shown text, so a change of language re-renders it: sentences of
// the page are translated at render time; a native message stays as written.
import type { DisconnectOutcome } from "../bridge/records";
import { phrase, type Translate } from "../i18n/translate";

export type Message =
  | { kind: "native"; text: string }
  | { kind: "phrases"; phrases: readonly string[]; separator: string };

export function pageMessage(...phrases: string[]): Message {
  return { kind: "phrases", phrases, separator: "" };
}

export function messageText(t: Translate, message: Message): string {
  if (message.kind === "native") return message.text;
  return message.phrases.map((p) => t(p /* marked */)).join(message.separator);
}

// A failure with a text "message" is shown as the native side wrote it;
// anything else gets the page's own sentence about the link.
export function failureMessage(failure: unknown): Message {
  if (typeof failure === "object" && failure !== null && Object.hasOwn(failure, "message")) {
    const text = (failure as { message: unknown }).message;
    if (typeof text === "string") return { kind: "native", text };
  }
  return pageMessage(phrase("Не удалось связаться с Orlend. Проверьте сеть и повторите попытку."));
}

const UNANSWERED = phrase(
  "Компьютер отключён. Сервис сейчас не отвечает: приложение само сообщит ему об отключении, когда появится связь.",
);
const PARTLY_REMOVED = phrase(
  "Часть добавленного в ИИ-приложения убрать не удалось: эти подключения уже не работают и заменятся при следующем подключении.",
);

// What a finished disconnect leaves to say, or null when it went cleanly.
export function disconnectOutcomeMessage(outcome: DisconnectOutcome): Message | null {
  if (outcome.revocationPending && outcome.localAccessRemoved) {
    return { kind: "phrases", phrases: [UNANSWERED], separator: "" };
  }
  if (outcome.revocationPending) {
    return { kind: "phrases", phrases: [UNANSWERED, PARTLY_REMOVED], separator: " " };
  }
  if (!outcome.localAccessRemoved) {
    return { kind: "phrases", phrases: [phrase("Компьютер отключён. "), PARTLY_REMOVED], separator: "" };
  }
  return null;
}
