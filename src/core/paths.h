// Every name the application owns under ".corvane" in the user's home
// folder, in one place: its folders and the files in them. Other modules
// build these paths only from here. Nothing here touches the disk.
#pragma once

#include <filesystem>
#include <string_view>

namespace core {

// home/.corvane
std::filesystem::path state_root(const std::filesystem::path& home);
// home/.corvane/runtime: the installed client runtimes and their pointers.
std::filesystem::path runtime_folder(const std::filesystem::path& home);
// home/.corvane/client: the sync client and the records it and we share.
std::filesystem::path client_folder(const std::filesystem::path& home);
// home/.corvane/companion: this application's own records.
std::filesystem::path companion_folder(const std::filesystem::path& home);
// home/.corvane/onboarding: left by an older installation.
std::filesystem::path onboarding_folder(const std::filesystem::path& home);

// In the runtime folder.
inline constexpr std::string_view kCurrentPointer = "current.json";
inline constexpr std::string_view kPreviousPointer = "previous.json";
inline constexpr std::string_view kInstallLock = "install.lock";

// In the client folder.
inline constexpr std::string_view kSyncClientScript = "sync_client.py";
inline constexpr std::string_view kLauncherScript = "sync-client.sh";
inline constexpr std::string_view kReleaseTrust = "release-trust.json";
inline constexpr std::string_view kLauncherEvents = "launcher-events.jsonl";
inline constexpr std::string_view kCompanionFailure = "companion-failure.json";
inline constexpr std::string_view kCurrentRun = "current-run.json";
inline constexpr std::string_view kLastRun = "last-run.json";
inline constexpr std::string_view kPendingConsents = "pending-consents.json";
inline constexpr std::string_view kConnectionRecord = "connection.json";
inline constexpr std::string_view kConnectionCheck = "connection-check.json";
inline constexpr std::string_view kClientLock = "sync.lock";
// The client folder's files of an older, scheduler-driven installation.
inline constexpr std::string_view kScheduledTask = "scheduled-task.json";
inline constexpr std::string_view kLegacyCredential = "credential";
inline constexpr std::string_view kLegacyCredentialDpapi = "credential.dpapi";
inline constexpr std::string_view kLegacyPowerShellLauncher = "sync-client.ps1";
inline constexpr std::string_view kLegacyScriptLauncher = "sync-client.vbs";
inline constexpr std::string_view kLegacyLauncherArguments = "sync-client.arguments.json";
inline constexpr std::string_view kTerminalRecord = "terminal.json";
inline constexpr std::string_view kTerminalRecordPartial = "terminal.json.partial";
inline constexpr std::string_view kTerminalRevoked = "terminal-revoked.json";

// In the companion folder.
inline constexpr std::string_view kLastSuccess = "last-success.json";
inline constexpr std::string_view kNotificationChoice = "notifications.json";
inline constexpr std::string_view kMigrationRecord = "migration.json";
inline constexpr std::string_view kLegacyBackup = "legacy-backup";
inline constexpr std::string_view kTerminalConnectionEnded = "terminal-connection-ended.json";

// In the onboarding folder.
inline constexpr std::string_view kOnboardingSession = "session.json";
inline constexpr std::string_view kOnboardingPython = "python";

}  // namespace core
