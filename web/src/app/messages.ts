// The one message of the error display. It is kept as what to show rather
// than the shown text, so a change of language re-renders it: sentences of
// the page are translated at render time; a native message stays as written.
import { failureText, type AuthorizationPhase, type DisconnectOutcome } from "../bridge/records";
import { phrase, type Translate } from "../i18n/translate";

export type Message =
  | { kind: "native"; text: string }
  | {
      kind: "phrases";
      phrases: readonly string[];
      separator: string;
      // A message about one phase of the enrolment: it goes when the
      // authorization leaves that phase.
      phase?: AuthorizationPhase;
    };

export function pageMessage(...phrases: string[]): Message {
  return { kind: "phrases", phrases, separator: "" };
}

// Said while the confirmation code waits for a browser that did not open.
export const BROWSER_NOT_OPENED: Message = {
  kind: "phrases",
  phrases: [phrase("Браузер не открылся автоматически. Нажмите «Открыть браузер».")],
  separator: "",
  phase: "awaiting_browser",
};

// Whether a message may still be shown in the given phase.
export function belongsTo(message: Message, phase: string | null): boolean {
  return message.kind !== "phrases" || message.phase === undefined || message.phase === phase;
}

export function messageText(t: Translate, message: Message): string {
  if (message.kind === "native") return message.text;
  return message.phrases.map((p) => t(p /* marked */)).join(message.separator);
}

// A failure's own message is shown as the native side wrote it; one without
// a message to read gets the page's own sentence about the link.
export function failureMessage(failure: unknown): Message {
  const text = failureText(failure);
  if (text !== null) return { kind: "native", text };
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
