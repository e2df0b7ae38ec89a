// The shell's self-updater, the application version and the process
// restart: plug-in commands of the shell rather than the application's own.
import type { UpdateHandle } from "./records";
import { insideShell, invokeShell } from "./shell";

// The version a page shows when it runs without the shell.
export const BUILT_IN_VERSION: string = __APP_VERSION__;

export async function applicationVersion(): Promise<string> {
  if (!insideShell()) return BUILT_IN_VERSION;
  const version = await invokeShell<unknown>("plugin:app|version");
  if (typeof version !== "string") throw new Error("unexpected version answer");
  return version;
}

export interface FoundUpdate {
  version: string;
  notes: string | null;
}

// The handle of the last update a check found. Kept outside the view: the
// banner's install uses whatever the latest check left here.
let pending: UpdateHandle | null = null;

function readHandle(answer: unknown): UpdateHandle | null {
  if (answer === null || answer === undefined) return null;
  const handle = answer as Partial<UpdateHandle>;
  if (typeof handle !== "object" || typeof handle.version !== "string" || handle.rid === undefined) {
    throw new Error("unexpected update check answer");
  }
  return handle as UpdateHandle;
}

// Outside the shell there is never an update. Inside, an answer (an update
// or none) replaces the pending handle; a failed check leaves it.
export async function checkForUpdate(): Promise<FoundUpdate | null> {
  if (!insideShell()) return null;
  const handle = readHandle(await invokeShell<unknown>("plugin:updater|check", {}));
  pending = handle;
  if (!handle) return null;
  return { version: handle.version, notes: typeof handle.body === "string" ? handle.body : null };
}

// Downloads and installs the pending update, then restarts the process.
// No channel for the download events goes with the call: the banner shows no
// progress, only "installing" until the call settles, and the updater takes
// the channel as optional. With one, the shell would run a script in the page
// for every piece of the archive it receives, only for the page to drop it.
export async function installPendingUpdate(): Promise<void> {
  if (!pending) throw new Error("update_not_available");
  await invokeShell<unknown>("plugin:updater|download_and_install", { rid: pending.rid });
  await invokeShell<unknown>("plugin:process|restart", {});
}

// Tests start from a page that has not checked yet.
export function forgetPendingUpdate(): void {
  pending = null;
}
