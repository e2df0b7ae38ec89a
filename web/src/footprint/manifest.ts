// What the sync client adds to or owns on this computer, per AI application
// and activation scope: a fixed record that is part of the interface. Its
// texts live beside it (texts.ts); the catalogue joins the two at start.

export type AppId =
  | "claude"
  | "codex"
  | "kimi"
  | "opencode"
  | "cursor"
  | "zcode"
  | "antigravity"
  | "claude-desktop";
export type ActivationScope = "all_projects" | "selected_projects";
export type PlaceCondition = "terminal_connection" | "agent_work" | "project_folder" | "project_profiles";
export type PlaceKind =
  | "rules"
  | "skills"
  | "hooks"
  | "connections"
  | "settings"
  | "program"
  | "record"
  | "schedule"
  | "keys";
export type Platform = "macos" | "windows" | "linux";

export interface PlatformTexts<T> {
  macos: T;
  windows: T;
  linux: T;
}

export interface ManifestPlace {
  id: string;
  kind: PlaceKind;
  // "part": shared with the user's own content, only the sync client's
  // entries are added or removed; "whole": the sync client owns it.
  ownership: "part" | "whole";
  // The text shown for the place; several paths are separated by ", ".
  path: PlatformTexts<string>;
  scope?: ActivationScope;
  condition?: PlaceCondition;
}

export interface ManifestApp {
  id: AppId;
  folders: PlatformTexts<string[]>;
  places: ManifestPlace[];
}

export interface FootprintManifest {
  version: 1;
  apps: ManifestApp[];
  computer: ManifestPlace[];
  projects: ManifestPlace[];
  codeFolders: string[];
}

// The Windows form of a path: a leading "~/" becomes "%USERPROFILE%\" and
// every "/" a backslash; "<project>" stays as it is.
export function windowsPath(macos: string): string {
  return macos.replace(/^~\//, "%USERPROFILE%\\").replaceAll("/", "\\");
}

// The Linux form of a path: application data kept under
// "~/Library/Application Support/" lives under "~/.config/" (the XDG config
// home); every other path is the same as on macOS.
export function linuxPath(macos: string): string {
  return macos.replace(/^~\/Library\/Application Support\//, "~/.config/");
}

type PlaceShape = Omit<ManifestPlace, "id" | "path"> & PlatformTexts<string>;

function place(
  kind: PlaceKind,
  ownership: ManifestPlace["ownership"],
  macos: string,
  extra: { scope?: ActivationScope; condition?: PlaceCondition; windows?: string; linux?: string } = {},
): PlaceShape {
  const { windows = windowsPath(macos), linux = linuxPath(macos), ...rest } = extra;
  return { kind, ownership, macos, windows, linux, ...rest };
}

// The application's reverse-DNS name, which prefixes its scheduler jobs.
const REVERSE_DNS = "app.orlend.desktop";

const CLAUDE_DESKTOP_WINDOWS = "%APPDATA%\\Claude\\";

const PLACES: Record<string, PlaceShape> = {
  "claude-rules": place("rules", "part", "~/.claude/CLAUDE.md", { scope: "all_projects" }),
  "claude-skills": place("skills", "part", "~/.claude/skills/", { scope: "all_projects" }),
  "claude-hooks": place("hooks", "part", "~/.claude/settings.json", { scope: "all_projects" }),
  "claude-connections": place("connections", "part", "~/.claude.json"),
  "claude-program": place("program", "whole", "~/.claude/corvane/", { scope: "all_projects" }),
  "claude-record": place("record", "whole", "~/.claude/corvane-install.json", { scope: "all_projects" }),
  "claude-mode": place("program", "whole", "~/.local/bin/claude-mode"),
  "codex-rules": place("rules", "part", "~/.codex/AGENTS.md", { scope: "all_projects" }),
  "codex-skills": place("skills", "part", "~/.codex/skills/", { scope: "all_projects" }),
  "codex-hooks": place("hooks", "part", "~/.codex/hooks.json", { scope: "all_projects" }),
  "codex-connections": place("connections", "part", "~/.codex/config.toml", { scope: "all_projects" }),
  "codex-profiles": place("settings", "whole", "~/.codex/{economy,balanced-economy,optimal}.config.toml", { scope: "all_projects" }),
  "codex-program": place("program", "whole", "~/.codex/corvane/", { scope: "all_projects" }),
  "codex-record": place("record", "whole", "~/.codex/corvane-install.json", { scope: "all_projects" }),
  "kimi-rules": place("rules", "part", "~/.kimi-code/AGENTS.md", { scope: "all_projects" }),
  "kimi-skills": place("skills", "part", "~/.kimi-code/skills/", { scope: "all_projects" }),
  "kimi-hooks": place("hooks", "part", "~/.kimi-code/config.toml", { scope: "all_projects" }),
  "kimi-connections": place("connections", "part", "~/.kimi-code/mcp.json", { scope: "all_projects" }),
  "kimi-program": place("program", "whole", "~/.kimi-code/corvane/", { scope: "all_projects" }),
  "kimi-record": place("record", "whole", "~/.kimi-code/corvane-skills.json", { scope: "all_projects" }),
  "kimi-mode": place("program", "whole", "~/.local/bin/kimi-mode"),
  "opencode-program": place("rules", "whole", "~/.config/opencode/corvane/", { scope: "all_projects" }),
  "opencode-skills": place("skills", "part", "~/.config/opencode/skills/", { scope: "all_projects" }),
  "opencode-plugin": place("hooks", "whole", "~/.config/opencode/plugins/corvane.js", { scope: "all_projects" }),
  "opencode-connections": place("connections", "part", "~/.config/opencode/opencode.json", { scope: "all_projects" }),
  "opencode-record": place("record", "whole", "~/.config/opencode/corvane-skills.json", { scope: "all_projects" }),
  "opencode-mode": place("program", "whole", "~/.local/bin/opencode-mode", {
    windows: "%USERPROFILE%\\.local\\bin\\opencode-mode.cmd",
  }),
  "cursor-hooks": place("hooks", "part", "~/.cursor/hooks.json", { scope: "all_projects" }),
  "cursor-connections": place("connections", "part", "~/.cursor/mcp.json", { scope: "all_projects" }),
  "cursor-program": place("program", "whole", "~/.cursor/corvane/", { scope: "all_projects" }),
  "zcode-rules": place("rules", "part", "~/.zcode/AGENTS.md", { scope: "all_projects" }),
  "zcode-skills": place("skills", "part", "~/.zcode/skills/", { scope: "all_projects" }),
  "zcode-skills-record": place("skills", "whole", "~/.zcode/corvane-skills.json", { scope: "all_projects" }),
  "zcode-connections": place("connections", "part", "~/.zcode/cli/config.json", { scope: "all_projects" }),
  "zcode-hooks": place("hooks", "part", "~/.zcode/cli/config.json", { scope: "all_projects" }),
  "zcode-program": place("program", "whole", "~/.zcode/corvane/", { scope: "all_projects" }),
  "antigravity-rules": place("rules", "whole", "~/.gemini/config/plugins/orlend/rules/AGENTS.md", { scope: "all_projects" }),
  "antigravity-skills": place("skills", "whole", "~/.gemini/config/plugins/orlend/skills/", { scope: "all_projects" }),
  "antigravity-connections": place("connections", "whole", "~/.gemini/config/plugins/orlend/mcp_config.json", { scope: "all_projects" }),
  "antigravity-program": place("program", "whole", "~/.gemini/config/plugins/orlend/", { scope: "all_projects" }),
  "claude-desktop-connections": place("connections", "part", "~/Library/Application Support/Claude/claude_desktop_config.json", {
    scope: "all_projects",
    windows: CLAUDE_DESKTOP_WINDOWS + "claude_desktop_config.json",
  }),
  "computer-client": place("program", "whole", "~/.corvane/client/"),
  "computer-keys": place("keys", "whole", "~/.corvane/agents/"),
  "computer-releases": place("program", "whole", "~/.corvane/releases/"),
  "computer-space": place("record", "whole", "~/.corvane/organization-skills/, projects/, context-passports/"),
  "computer-schedule": place("schedule", "whole", `~/Library/LaunchAgents/${REVERSE_DNS}.sync.<id>.plist`, {
    condition: "terminal_connection",
    windows: "Task Scheduler: Orlend Sync (<id>)",
    linux: `~/.config/systemd/user/${REVERSE_DNS}.sync.<id>.timer`,
  }),
  "computer-agent-work": place("schedule", "whole", "~/.corvane/client/agent-work/", { condition: "agent_work" }),
  "computer-activation": place("program", "whole", "~/.corvane/activation/", { scope: "selected_projects" }),
  "project-skills": place("skills", "part", "<project>/.claude/skills/, <project>/.agents/skills/", { condition: "project_folder" }),
  "project-grants": place("settings", "whole", "<project>/.corvane/profile-grants/", { condition: "project_profiles" }),
  "project-activation": place("rules", "part", "<project>/.claude/, <project>/.codex/, <project>/.agents/skills/, <project>/.cursor/, <project>/.opencode/, <project>/.kimi-code/, <project>/.agents/plugins/orlend/", { scope: "selected_projects" }),
};

function places(ids: string[]): ManifestPlace[] {
  return ids.map((id) => {
    const { macos, windows, linux, ...rest } = PLACES[id];
    return { id, ...rest, path: { macos, windows, linux } };
  });
}

function app(id: AppId, folders: string[], placeIds: string[], windowsFolders?: string[]): ManifestApp {
  return {
    id,
    folders: {
      macos: folders,
      windows: windowsFolders ?? folders.map(windowsPath),
      linux: folders.map(linuxPath),
    },
    places: places(placeIds),
  };
}

export const clientFootprintManifest: FootprintManifest = {
  version: 1,
  apps: [
    app("claude", ["~/.claude/", "~/.claude.json", "~/.local/bin/"], ["claude-rules", "claude-skills", "claude-hooks", "claude-connections", "claude-program", "claude-record", "claude-mode"]),
    app("codex", ["~/.codex/"], ["codex-rules", "codex-skills", "codex-hooks", "codex-connections", "codex-profiles", "codex-program", "codex-record"]),
    app("kimi", ["~/.kimi-code/", "~/.local/bin/"], ["kimi-rules", "kimi-skills", "kimi-hooks", "kimi-connections", "kimi-program", "kimi-record", "kimi-mode"]),
    app("opencode", ["~/.config/opencode/", "~/.local/bin/"], ["opencode-program", "opencode-skills", "opencode-plugin", "opencode-connections", "opencode-record", "opencode-mode"]),
    app("cursor", ["~/.cursor/"], ["cursor-hooks", "cursor-connections", "cursor-program"]),
    app("zcode", ["~/.zcode/"], ["zcode-rules", "zcode-skills", "zcode-skills-record", "zcode-connections", "zcode-hooks", "zcode-program"]),
    app("antigravity", ["~/.gemini/config/plugins/orlend/"], ["antigravity-rules", "antigravity-skills", "antigravity-connections", "antigravity-program"]),
    app("claude-desktop", ["~/Library/Application Support/Claude/"], ["claude-desktop-connections"], [CLAUDE_DESKTOP_WINDOWS]),
  ],
  computer: places(["computer-client", "computer-keys", "computer-releases", "computer-space", "computer-schedule", "computer-agent-work", "computer-activation"]),
  projects: places(["project-skills", "project-grants", "project-activation"]),
  codeFolders: ["~/Desktop", "~/Documents", "~/Developer", "~/projects", "~/Projects", "~/src", "~/code", "~/Code", "~/dev", "~/repos", "~/work", "~/git", "~/GitHub", "~/source"],
};
