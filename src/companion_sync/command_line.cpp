/*
 * Builds the process descriptions for each run of the sync client and reads its answers.
 * sync_arguments and disconnect_arguments assemble the argument lists. command and
 * command_without_token wrap a list in a ProcessCommand with a filtered environment, and only
 * command adds the token. The self-check runs the script with --self-check and its captured output
 * feeds capabilities_from_output; without a script, the installer's text is searched instead.
 * providers_to_sync then narrows the client's providers by the two resulting flags.
 */
#include "companion_sync/command_line.h"

#include <system_error>

#include "companion_sync/process_run.h"
#include "core/paths.h"
#include "runtime/pointer.h"
#include "secure_store/records.h"
#include "support/files.h"
#include "support/json.h"
#include "support/utf8.h"
#include "sync_status/sync_status.h"

namespace companion_sync {

namespace {

// Installers are small scripts; a bigger file is not one we trust to scan.
constexpr std::size_t kInstallerReadLimit = 16 * 1024 * 1024;

// Any read failure, or text that is not valid UTF-8, answers false. Otherwise this is a plain
// substring search, so the quoted name counts wherever it appears in the text.
bool installer_mentions(const fs::path& installer, std::string_view quoted) {
  auto text = support::read_file(installer, kInstallerReadLimit);
  if (!text || !support::utf8::is_valid(*text)) return false;
  return text->find(quoted) != std::string::npos;
}

}  // namespace

std::optional<fs::path> managed_sync_script(const fs::path& home) {
  // is_regular_file follows links, so a link to a file counts. The error_code overload turns a
  // missing folder or an access error into nullopt instead of an exception.
  fs::path script = core::client_folder(home) / core::kSyncClientScript;
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) return std::nullopt;
  return script;
}

SyncInvocation sync_arguments(const runtime::RuntimePointer& pointer,
                              const std::optional<fs::path>& script,
                              const secure_store::ManagedClient& client,
                              const std::vector<std::string>& providers,
                              std::string_view api_origin, const fs::path& trust_file) {
  SyncInvocation out;
  out.executable = pointer.executable;
  auto& args = out.arguments;
  // Without a script, the runtime's installer takes the script's place and gets no --scheduler
  // pair. Example: providers {"codex","claude"} append --provider codex --provider claude after
  // the trust file.
  args = {"-E",
          "-s",
          script ? script->string() : pointer.installer.string(),
          "--control-plane-url",
          std::string(api_origin),
          "--client-id",
          client.id,
          "--display-name",
          client.display_name,
          "--update-policy",
          client.update_policy,
          "--release-trust-file",
          trust_file.string()};
  if (script) {
    args.emplace_back("--scheduler");
    args.emplace_back("companion");
  }
  for (const auto& provider : providers) {
    args.emplace_back("--provider");
    args.push_back(provider);
  }
  return out;
}

std::vector<std::string> disconnect_arguments(const fs::path& script, std::string_view client_id,
                                              std::string_view control_plane_url) {
  return {"-E",
          "-s",
          script.string(),
          "--control-plane-url",
          std::string(control_plane_url),
          "--client-id",
          std::string(client_id),
          "--disconnect"};
}

ProcessCommand command(const fs::path& executable, std::vector<std::string> arguments,
                       const fs::path& working_folder, const secure_store::ManagedClient& client) {
  ProcessCommand out = command_without_token(executable, std::move(arguments), working_folder);
  // The token is set on top of the base command, whose drop list removes any inherited variable of
  // the same name.
  out.set_variable(std::string(kClientTokenVariable), client.client_token.clone());
  return out;
}

ProcessCommand command_without_token(const fs::path& executable, std::vector<std::string> arguments,
                                     const fs::path& working_folder) {
  ProcessCommand out;
  out.program = executable;
  out.args = std::move(arguments);
  out.working_folder = working_folder;
  // A byte prefix test equals the test on the name read as UTF-8: replacing
  // invalid sequences cannot touch the six ASCII letters.
  out.drop_env_prefixes = {"PYTHON"};
  // This removes the variable from the inherited environment, so a token in the application's own
  // environment never reaches a run built here without one.
  out.drop_env_names = {std::string(kClientTokenVariable)};
  return out;
}

ProcessCommand self_check_command(const fs::path& executable, const fs::path& script) {
  ProcessCommand out = command_without_token(
      executable, {"-E", "-s", script.string(), "--self-check"}, script.parent_path());
  return out;
}

bool self_check_passes(support::ProcessRunner& runner, const fs::path& executable,
                       const fs::path& script) {
  auto outcome = run_process(runner, self_check_command(executable, script));
  // A failed start and a non-zero status both count as a failed check; the output is never looked
  // at.
  return outcome.started && outcome.exit_status == 0;
}

bool self_check_passes(const fs::path& executable, const fs::path& script) {
  return self_check_passes(default_process_runner(), executable, script);
}

std::vector<std::string> managed_client_capabilities(support::ProcessRunner& runner,
                                                     const runtime::RuntimePointer& pointer,
                                                     const fs::path& script) {
  ProcessCommand check = self_check_command(pointer.executable, script);
  // The output is captured here, unlike in self_check_passes, where it goes to the null device.
  check.stdout_mode = support::StreamMode::Capture;
  auto outcome = run_process(runner, check);
  if (!outcome.started || outcome.exit_status != 0) return {};
  return capabilities_from_output(outcome.output);
}

std::vector<std::string> managed_client_capabilities(const runtime::RuntimePointer& pointer,
                                                     const fs::path& script) {
  return managed_client_capabilities(default_process_runner(), pointer, script);
}

std::vector<std::string> capabilities_from_output(std::string_view output) {
  // One JSON document: a key given twice keeps its last value.
  auto document = support::parse_strict(output, support::DuplicateKeys::KeepLast);
  if (!document || !document->is_object()) return {};
  const support::Json* list = support::get_array(*document, "capabilities");
  if (list == nullptr) return {};
  std::vector<std::string> out;
  for (const auto& element : *list) {
    // One non-string element discards the whole list: ["a", 1] gives an empty result, not ["a"].
    if (!element.is_string()) return {};
    out.push_back(element.get<std::string>());
  }
  return out;
}

bool installer_serves_every_app(const fs::path& installer) {
  return installer_mentions(installer, "\"opencode\"");
}

bool installer_serves_cursor(const fs::path& installer) {
  return installer_mentions(installer, "\"cursor\"");
}

std::vector<std::string> providers_to_sync(const std::vector<std::string>& providers,
                                           bool every_app, bool cursor) {
  std::vector<std::string> out;
  for (const auto& provider : providers) {
    // Example with ["codex","cursor","gemini"]: both flags keep all three, every_app alone keeps
    // codex and gemini, and without every_app only codex remains.
    bool keep = every_app ? (cursor || provider != "cursor")
                          : (provider == "codex" || provider == "claude");
    if (keep) out.push_back(provider);
  }
  return out;
}

}  // namespace companion_sync
