import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as commands from "./commands";
import { COMMANDS, type CommandName } from "./contract.generated";
import { installMockBridge, type MockControl } from "./mock";

// Every wrapper, the command it calls and the argument it is given.
const WRAPPERS: Array<[CommandName, () => Promise<unknown>, unknown]> = [
  ["get_companion_snapshot", () => commands.getCompanionSnapshot(), undefined],
  [
    "start_authorization",
    () => commands.startAuthorization({ displayName: "Ноутбук", providers: ["kimi"], activationScope: "all_projects" }),
    { displayName: "Ноутбук", providers: ["kimi"], activationScope: "all_projects" },
  ],
  ["cancel_authorization", () => commands.cancelAuthorization(), undefined],
  ["unlock_credentials", () => commands.unlockCredentials(), undefined],
  ["get_connected_account", () => commands.getConnectedAccount(), undefined],
  ["disconnect_computer", () => commands.disconnectComputer(), undefined],
  ["open_authorization_page", () => commands.openAuthorizationPage(), undefined],
  ["get_sync_overview", () => commands.getSyncOverview(), undefined],
  ["sync_now", () => commands.syncNow(), undefined],
  ["restore_sync", () => commands.restoreSync(), undefined],
  ["get_first_use", () => commands.getFirstUse(), undefined],
  ["pending_consents", () => commands.pendingConsents(), undefined],
  ["grant_consent", () => commands.grantConsent("tools.read"), "tools.read"],
  ["check_connection", () => commands.checkConnection(), undefined],
  ["last_connection_check", () => commands.lastConnectionCheck(), undefined],
  ["open_console_page", () => commands.openConsolePage("/start"), "/start"],
  ["set_launch_at_login", () => commands.setLaunchAtLogin(true), true],
  ["get_notification_settings", () => commands.getNotificationSettings(), undefined],
  ["set_notifications_on_this_computer", () => commands.setNotificationsOnThisComputer(false), false],
  ["open_attention", () => commands.openAttention("outbound-0123"), "outbound-0123"],
  ["open_notification_settings", () => commands.openNotificationSettings(), undefined],
  ["ended_terminal_connection", () => commands.endedTerminalConnection(), undefined],
  ["dismiss_ended_terminal_connection", () => commands.dismissEndedTerminalConnection(), undefined],
];

// What each wrapper does outside the shell and when its command fails:
// a fixed answer, or "rejects".
const OUTSIDE: Partial<Record<CommandName, unknown>> = {
  get_companion_snapshot: { authorization: null, launchAtLogin: false, nativeRuntime: false },
  get_connected_account: null,
  last_connection_check: null,
  get_first_use: null,
  pending_consents: [],
  ended_terminal_connection: null,
  dismiss_ended_terminal_connection: undefined,
};
const ON_FAILURE: Partial<Record<CommandName, unknown>> = {
  get_connected_account: null,
  last_connection_check: null,
  get_first_use: null,
  pending_consents: [],
  ended_terminal_connection: null,
};

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("command wrappers", () => {
  it("cover every command of the contract once", () => {
    expect(WRAPPERS.map(([name]) => name).sort()).toEqual(Object.keys(COMMANDS).sort());
  });

  describe("outside the shell", () => {
    beforeEach(() => {
      vi.stubGlobal("window", {});
    });

    it.each(WRAPPERS)("%s answers its fixed value or rejects", async (name, wrapper) => {
      if (Object.hasOwn(OUTSIDE, name)) {
        await expect(wrapper()).resolves.toEqual(OUTSIDE[name]);
      } else {
        await expect(wrapper()).rejects.toThrow(name);
      }
    });
  });

  describe("inside the shell", () => {
    let mock: MockControl;
    beforeEach(() => {
      const target = {};
      vi.stubGlobal("window", target);
      mock = installMockBridge(target, {});
    });

    it.each(WRAPPERS)("%s sends its argument under the contract's key", async (name, wrapper, value) => {
      mock.answer(name, { value: "answer" });
      await wrapper();
      const spec = COMMANDS[name];
      expect(mock.calls).toEqual([
        { command: name, args: spec === null ? {} : { [spec.key]: value }, at: expect.any(Number) },
      ]);
    });

    it.each(WRAPPERS)("%s follows its failure rule", async (name, wrapper) => {
      const failure = { code: "service_unavailable", message: "Сервис недоступен." };
      mock.answer(name, { failure });
      if (Object.hasOwn(ON_FAILURE, name)) {
        await expect(wrapper()).resolves.toEqual(ON_FAILURE[name]);
      } else {
        await expect(wrapper()).rejects.toEqual(failure);
      }
    });

    it("refuses an argument of the wrong kind without calling", async () => {
      await expect(commands.call("set_launch_at_login", "yes")).rejects.toThrow(/boolean/);
      await expect(commands.call("start_authorization", ["a"])).rejects.toThrow(/object/);
      expect(mock.calls).toEqual([]);
    });

    it("reads a consent list that is not a list as empty", async () => {
      mock.answer("pending_consents", { value: null });
      await expect(commands.pendingConsents()).resolves.toEqual([]);
    });
  });
});
