// A scriptable stand-in for the shell's bridge object, for tests and for
// running the page in a browser. Each command answers by its script: a value,
// a failure, after a delay, or held until the test releases it. Events are
// delivered to the page's handlers by `emit`. Every call is logged.
//
// `installMockBridge` refers to nothing outside its own body, so the browser
// harness can send its source text into a page before the page's script runs.
// The version it answers is the build's own (the VERSION file); a page that
// gets the source text is given it as the third argument, since the default
// names the build's constant.

export type MockAnswer =
  | { value: unknown; delayMs?: number }
  | { failure: unknown; delayMs?: number }
  | { hold: true };

export interface MockScript {
  answers?: Record<string, MockAnswer>;
}

export interface MockCall {
  command: string;
  args: Record<string, unknown>;
  at: number;
}

export interface MockControl {
  calls: MockCall[];
  answer(command: string, answer: MockAnswer): void;
  // Settles the oldest held call of `command` with `answer`; false when none waits.
  release(command: string, answer: MockAnswer): boolean;
  emit(event: string, payload: unknown): void;
  listeners(event: string): number;
  callsOf(command: string): MockCall[];
}

interface MockWindow {
  __CORVANE_BRIDGE__?: unknown;
  __CORVANE_MOCK__?: MockControl;
}

export function installMockBridge(
  target: MockWindow,
  script: MockScript,
  version: string = __APP_VERSION__,
): MockControl {
  const answers = new Map<string, MockAnswer>([
    ["plugin:app|version", { value: version }],
    ["plugin:updater|check", { value: null }],
  ]);
  for (const [name, answer] of Object.entries(script.answers ?? {})) answers.set(name, answer);
  const held: Array<{ command: string; settle: (answer: MockAnswer) => void }> = [];
  const handlers = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  let nextId = 1;
  const calls: MockCall[] = [];
  // Payloads cross the bridge as JSON, so a handler never shares an object
  // with the test that sent it.
  const copy = (value: unknown) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function settle(answer: MockAnswer, resolve: (v: unknown) => void, reject: (e: unknown) => void) {
    const finish = () => {
      if ("failure" in answer) reject(copy(answer.failure));
      else if ("value" in answer) resolve(copy(answer.value));
    };
    const delay = "delayMs" in answer ? answer.delayMs : undefined;
    if (delay) setTimeout(finish, delay);
    else finish();
  }

  function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    const name = String(command);
    calls.push({ command: name, args: copy(args ?? {}), at: Date.now() });
    return new Promise((resolve, reject) => {
      const answer = answers.get(name);
      if (!answer) {
        reject(`command ${name} not found`);
      } else if ("hold" in answer) {
        held.push({ command: name, settle: (a) => settle(a, resolve, reject) });
      } else {
        settle(answer, resolve, reject);
      }
    });
  }

  async function listen(event: string, handler: (payload: unknown) => void) {
    const id = nextId++;
    handlers.set(id, { event: String(event), handler });
    calls.push({ command: "plugin:event|listen", args: { event: String(event) }, at: Date.now() });
    return async () => {
      if (handlers.delete(id)) {
        calls.push({ command: "plugin:event|unlisten", args: { event: String(event) }, at: Date.now() });
      }
    };
  }

  const control: MockControl = {
    calls,
    answer(command, answer) {
      answers.set(command, answer);
    },
    release(command, answer) {
      const index = held.findIndex((h) => h.command === command);
      if (index < 0) return false;
      const [entry] = held.splice(index, 1);
      entry.settle(answer);
      return true;
    },
    emit(event, payload) {
      for (const entry of [...handlers.values()]) {
        if (entry.event === event) entry.handler(copy(payload));
      }
    },
    listeners(event) {
      return [...handlers.values()].filter((h) => h.event === event).length;
    },
    callsOf(command) {
      return calls.filter((c) => c.command === command);
    },
  };
  target.__CORVANE_BRIDGE__ = Object.freeze({ invoke, listen });
  target.__CORVANE_MOCK__ = control;
  return control;
}
