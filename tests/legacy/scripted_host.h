// A scheduler host for the migration's blocking steps: it records every call
// and answers scripted results, touching no file and starting nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "legacy/host.h"

namespace legacy_test {

class ScriptedHost final : public legacy::SchedulerHost {
 public:
  struct Call {
    std::string op;  // "disable", "enable", "delete" or "read"
    legacy::LegacyScheduler job;
    std::filesystem::path path;  // the backup folder, or the credential read
    friend bool operator==(const Call&, const Call&) = default;
  };

  std::optional<legacy::LegacyError> fail_disable;
  std::optional<legacy::LegacyError> fail_enable;
  std::optional<legacy::LegacyError> fail_delete;
  support::Result<std::string, legacy::LegacyError> protected_text = std::string("protected-token");
  // Runs inside `disable`, before it answers (to stop the process there).
  std::function<void()> during_disable;
  std::vector<Call> calls;

  support::Result<void, legacy::LegacyError> disable(const legacy::LegacyScheduler& job,
                                                     const std::filesystem::path& backup) override {
    calls.push_back({"disable", job, backup});
    if (during_disable) during_disable();
    return answer(fail_disable);
  }
  support::Result<void, legacy::LegacyError> enable(const legacy::LegacyScheduler& job,
                                                    const std::filesystem::path& backup) override {
    calls.push_back({"enable", job, backup});
    return answer(fail_enable);
  }
  support::Result<void, legacy::LegacyError> delete_job(
      const legacy::LegacyScheduler& job, const std::filesystem::path& backup) override {
    calls.push_back({"delete", job, backup});
    return answer(fail_delete);
  }
  support::Result<support::SecretText, legacy::LegacyError> read_protected_credential(
      const std::filesystem::path& path) override {
    calls.push_back({"read", legacy::NotInstalled{}, path});
    if (!protected_text) return support::fail(protected_text.error());
    return support::SecretText(*protected_text);
  }

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.op);
    return out;
  }

 private:
  static support::Result<void, legacy::LegacyError> answer(
      const std::optional<legacy::LegacyError>& failure) {
    if (failure) return support::fail(*failure);
    return {};
  }
};

}  // namespace legacy_test
