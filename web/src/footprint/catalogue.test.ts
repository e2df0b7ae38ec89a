import { describe, expect, it } from "vitest";
import {
  buildCatalogue,
  clientFootprint,
  filterByScope,
  platformOf,
  selectApps,
} from "./catalogue";
import { clientFootprintManifest, linuxPath, windowsPath, type ActivationScope, type Platform } from "./manifest";
import { footprintTexts } from "./texts";

const ids = (places: { id: string }[]) => places.map((place) => place.id);

function view(scope: ActivationScope, chosen: string[]) {
  return selectApps(filterByScope(clientFootprint, scope), chosen);
}

describe("the catalogue", () => {
  it("joins every place with its words, and counts what it should", () => {
    const all = [...clientFootprint.apps.flatMap((app) => app.places), ...clientFootprint.computer, ...clientFootprint.projects];
    expect(all).toHaveLength(51);
    expect(new Set(ids(all)).size).toBe(51);
    expect(new Set(all.map((place) => place.what.ru)).size).toBe(42);
    for (const place of all) {
      expect(place.what.en).not.toBe("");
      expect(place.when !== undefined).toBe(place.condition !== undefined);
      expect(place.inScope !== undefined).toBe(place.scope !== undefined);
    }
    expect(ids(clientFootprint.apps)).toEqual([
      "claude", "codex", "kimi", "opencode", "cursor", "zcode", "antigravity", "claude-desktop",
    ]);
  });

  it("gives every folder of an application at least one of its places", () => {
    // Between them the two scopes keep every place, so they must keep every folder.
    const kept = (scope: ActivationScope, id: string, platform: Platform) =>
      filterByScope(clientFootprint, scope).apps.find((app) => app.id === id)?.folders[platform] ?? [];
    for (const app of clientFootprint.apps) {
      for (const platform of ["macos", "windows", "linux"] as const) {
        const union = new Set([...kept("all_projects", app.id, platform), ...kept("selected_projects", app.id, platform)]);
        expect([...union].sort(), `${app.id} on ${platform}`).toEqual([...app.folders[platform]].sort());
      }
    }
  });

  it("refuses to start with a place that has no words", () => {
    const { ["codex-hooks"]: _dropped, ...purposes } = footprintTexts.purposes;
    expect(() => buildCatalogue(clientFootprintManifest, { ...footprintTexts, purposes })).toThrow(
      "client-footprint: no words for the place codex-hooks",
    );
    // An inherited name is not a text.
    const sneaky = { ...footprintTexts, purposes: Object.create(footprintTexts.purposes) };
    expect(() => buildCatalogue(clientFootprintManifest, sneaky)).toThrow(/no words for the place/);
  });

  it("fills the code folders into the reads text, the same in both languages", () => {
    const folders = clientFootprintManifest.codeFolders.join(", ");
    expect(clientFootprint.reads[2].ru).toContain(`(${folders} и папки`);
    expect(clientFootprint.reads[2].en).toContain(`(${folders} and the folders`);
    expect(clientFootprint.reads.some((words) => words.ru.includes("{codeFolders}"))).toBe(false);
  });

  it("names an application by its id when it has no name", () => {
    const { claude: _claude, ...names } = footprintTexts.names;
    const catalogue = buildCatalogue(clientFootprintManifest, { ...footprintTexts, names });
    expect(catalogue.apps[0].name).toEqual({ ru: "claude", en: "claude" });
    expect(clientFootprint.apps.at(-1)!.name.en).toBe("Claude (the chat app)");
  });
});

describe("scope filter and selection", () => {
  it.each<{
    name: string;
    scope: ActivationScope;
    chosen: string[];
    apps: string[];
    places?: Record<string, string[]>;
    folders?: Record<string, string[]>;
  }>([
    {
      name: "selected projects with Claude Code keep its connections and mode command",
      scope: "selected_projects",
      chosen: ["claude"],
      apps: ["claude"],
      places: { claude: ["claude-connections", "claude-mode"] },
      folders: { claude: ["~/.claude.json", "~/.local/bin/"] },
    },
    {
      name: "selected projects with only Codex leave nothing",
      scope: "selected_projects",
      chosen: ["codex"],
      apps: [],
    },
    {
      name: "all projects keep every place of Claude Code and all its folders",
      scope: "all_projects",
      chosen: ["claude"],
      apps: ["claude"],
      places: {
        claude: ["claude-rules", "claude-skills", "claude-hooks", "claude-connections", "claude-program", "claude-record", "claude-mode"],
      },
      folders: { claude: ["~/.claude/", "~/.claude.json", "~/.local/bin/"] },
    },
    {
      name: "applications show in catalogue order, not in the order chosen",
      scope: "all_projects",
      chosen: ["opencode", "claude"],
      apps: ["claude", "opencode"],
    },
    {
      name: "mode commands show under the selected scope too",
      scope: "selected_projects",
      chosen: ["kimi", "opencode", "codex"],
      apps: ["kimi", "opencode"],
      places: { kimi: ["kimi-mode"], opencode: ["opencode-mode"] },
      folders: { kimi: ["~/.local/bin/"], opencode: ["~/.local/bin/"] },
    },
    {
      name: "nothing chosen shows nothing; unknown ids are ignored",
      scope: "all_projects",
      chosen: ["constructor", "__proto__", ""],
      apps: [],
    },
  ])("$name", ({ scope, chosen, apps, places, folders }) => {
    const shown = view(scope, chosen);
    expect(ids(shown)).toEqual(apps);
    for (const [id, expected] of Object.entries(places ?? {})) {
      expect(ids(shown.find((app) => app.id === id)!.places)).toEqual(expected);
    }
    for (const [id, expected] of Object.entries(folders ?? {})) {
      expect(shown.find((app) => app.id === id)!.folders.macos).toEqual(expected);
    }
  });

  it.each<{ scope: ActivationScope; computer: boolean; project: boolean }>([
    { scope: "all_projects", computer: false, project: false },
    { scope: "selected_projects", computer: true, project: true },
  ])("under $scope the activation places show: $computer", ({ scope, computer, project }) => {
    const filtered = filterByScope(clientFootprint, scope);
    expect(ids(filtered.computer).includes("computer-activation")).toBe(computer);
    expect(ids(filtered.projects).includes("project-activation")).toBe(project);
    expect(filtered.computer).toHaveLength(computer ? 7 : 6);
    expect(filtered.projects).toHaveLength(project ? 3 : 2);
  });

  it("matches a folder against the file it names without its separator", () => {
    // Antigravity's folder holds its other places and is itself one.
    const antigravity = filterByScope(clientFootprint, "all_projects").apps.find((app) => app.id === "antigravity")!;
    expect(antigravity.folders.windows).toEqual(["%USERPROFILE%\\.gemini\\config\\plugins\\orlend\\"]);
  });
});

const everyPlace = () => [
  ...clientFootprint.apps.flatMap((app) => app.places),
  ...clientFootprint.computer,
  ...clientFootprint.projects,
];

describe("platform", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows"],
    ["something WINDOWS something", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15", "linux"],
    ["Mozilla/5.0 (X11; Ubuntu; LINUX x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", "linux"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36", "macos"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15", "macos"],
    ["", "macos"],
  ])("%s → %s", (agent, expected) => {
    expect(platformOf(agent)).toBe(expected);
  });

  it.each([
    ["claude-desktop-connections", "~/.config/Claude/claude_desktop_config.json"],
    ["computer-schedule", "~/.config/systemd/user/app.orlend.desktop.sync.<id>.timer"],
  ])("the Linux path of %s is %s", (id, path) => {
    expect(everyPlace().find((place) => place.id === id)!.path.linux).toBe(path);
  });

  it("keeps every other Linux path and folder as on macOS", () => {
    const rewritten = ["claude-desktop-connections", "computer-schedule"];
    for (const place of everyPlace().filter((place) => !rewritten.includes(place.id))) {
      expect(place.path.linux, place.id).toBe(place.path.macos);
    }
    for (const app of clientFootprint.apps) {
      const expected = app.id === "claude-desktop" ? ["~/.config/Claude/"] : app.folders.macos;
      expect(app.folders.linux, app.id).toEqual(expected);
    }
    // Only a leading Application Support folder moves.
    expect(linuxPath("~/x/Library/Application Support/y")).toBe("~/x/Library/Application Support/y");
  });

  it.each([
    ["opencode-mode", "%USERPROFILE%\\.local\\bin\\opencode-mode.cmd"],
    ["computer-schedule", "Task Scheduler: Orlend Sync (<id>)"],
    ["claude-desktop-connections", "%APPDATA%\\Claude\\claude_desktop_config.json"],
    ["computer-space", "%USERPROFILE%\\.corvane\\organization-skills\\, projects\\, context-passports\\"],
    ["project-skills", "<project>\\.claude\\skills\\, <project>\\.agents\\skills\\"],
    ["codex-rules", "%USERPROFILE%\\.codex\\AGENTS.md"],
  ])("the Windows path of %s is %s", (id, path) => {
    expect(everyPlace().find((place) => place.id === id)!.path.windows).toBe(path);
  });

  it("the schedule is a background job shown only for a terminal connection", () => {
    const schedule = clientFootprint.computer.find((place) => place.id === "computer-schedule")!;
    expect(schedule.kind).toBe("schedule");
    expect(schedule.when?.en).toBe("only when the computer was connected from the terminal");
    expect(schedule.path.macos).toMatch(/^~\/Library\/LaunchAgents\/.+\.sync\.<id>\.plist$/);
  });

  it("rewrites only a leading home sign", () => {
    expect(windowsPath("~/a/~/b")).toBe("%USERPROFILE%\\a\\~\\b");
  });
});
