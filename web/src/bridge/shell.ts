// The page's only way to the native side. Inside the desktop shell a frozen
// bridge object sits in the global scope; outside it (an ordinary browser,
// the development server) it is absent, and the wrappers of commands.ts
// answer the fixed values that let the page run without it.

export interface NativeBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>;
}

declare global {
  interface Window {
    __CORVANE_BRIDGE__?: NativeBridge;
  }
}

function bridge(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__CORVANE_BRIDGE__;
}

// Asked at every call, never remembered: a test or a browser session may put
// the bridge in place after the module was loaded.
export function insideShell(): boolean {
  return bridge() !== undefined;
}

// One call through the shell. Rejects with the native failure record as it
// came, or, outside the shell, with an error that names the command.
export function invokeShell<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const native = bridge();
  if (!native) {
    return Promise.reject(new Error(`native bridge unavailable: ${command}`));
  }
  return native.invoke(command, args) as Promise<T>;
}

// Registers a handler with the shell; the answer is the operation that ends
// the registration. Rejects outside the shell.
export function listenShell(
  event: string,
  handler: (payload: unknown) => void,
): Promise<() => Promise<void>> {
  const native = bridge();
  if (!native) {
    return Promise.reject(new Error(`native bridge unavailable: ${event}`));
  }
  return native.listen(event, handler);
}
