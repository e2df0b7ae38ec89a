// The page's only way to the native side. Inside the desktop shell a frozen
// bridge object sits in the global scope; outside (an ordinary browser, the
// development server) it is absent and the wrappers answer fixed values.

export interface NativeBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>;
}

declare global {
  interface Window {
    __CORVANE_BRIDGE__?: NativeBridge;
  }
}

// The version a page shows when it runs without the shell.
export const BUILT_IN_VERSION = "0.7.1";

function bridge(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__CORVANE_BRIDGE__;
}

// Tested at every call: the shell injects the object before the page's
// script runs, so the answer never changes during a page's life.
export function insideShell(): boolean {
  return bridge() !== undefined;
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const native = bridge();
  if (!native) {
    return Promise.reject(new Error(`native bridge unavailable: ${command}`));
  }
  return native.invoke(command, args) as Promise<T>;
}

export async function listen<T>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => Promise<void>> {
  const native = bridge();
  if (!native) {
    return async () => {};
  }
  return native.listen(event, (payload) => handler(payload as T));
}

// The application version: the shell's answer inside it, the built-in text
// outside. A failed query rejects; the caller keeps the version unknown.
export async function applicationVersion(): Promise<string> {
  if (!insideShell()) {
    return BUILT_IN_VERSION;
  }
  const version = await invoke<unknown>("plugin:app|version");
  if (typeof version !== "string") {
    throw new Error("unexpected version answer");
  }
  return version;
}
