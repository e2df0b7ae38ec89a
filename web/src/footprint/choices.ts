// The two choice lists of the setup form. Application labels are product
// names and stay as they are; "kimi" is offered as "Kimi" although the
// catalogue calls it "Kimi Code". Only these four can be chosen.
import type { ActivationScope } from "./manifest";

export const applicationChoices = [
  { id: "codex", label: "Codex" },
  { id: "claude", label: "Claude Code" },
  { id: "kimi", label: "Kimi" },
  { id: "opencode", label: "OpenCode" },
] as const;

export function scopeChoices(
  t: (text: string) => string,
): { id: ActivationScope; label: string }[] {
  return [
    { id: "all_projects", label: t("Во всех проектах") },
    { id: "selected_projects", label: t("Только в выбранных") },
  ];
}
