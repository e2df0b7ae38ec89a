// The connection check of the local AI applications, as the sync client
// reports it: the record family, the one strict reader that every text from
// the client goes through, and the window's JSON form.
//
// Everything here is pure: no file, process or lock. The reader never fails;
// any problem with the client's text means "no result".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace connection_check {

// Limits applied to a result before it may reach the window.
inline constexpr std::size_t kMaxCheckedApps = 10;
inline constexpr std::size_t kMaxServicesPerApp = 5;
inline constexpr std::size_t kMaxFoldersPerApp = 100;
inline constexpr std::size_t kMaxProjectsPerService = 20;
// Free texts are cut to this many Unicode scalar values (not bytes).
inline constexpr std::size_t kMaxCheckText = 600;

struct CheckedProject {
  std::string id;
  std::string name;
  std::optional<std::string> repository;
  bool shared = false;

  friend bool operator==(const CheckedProject&, const CheckedProject&) = default;
};

struct ServiceCheck {
  std::string service;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  std::optional<std::uint32_t> tools;
  // Absent and empty are different answers and stay distinct in the JSON.
  std::optional<std::vector<CheckedProject>> projects;

  friend bool operator==(const ServiceCheck&, const ServiceCheck&) = default;
};

struct WorkSessionCheck {
  std::string status;
  std::optional<std::string> code;
  std::optional<std::string> at;

  friend bool operator==(const WorkSessionCheck&, const WorkSessionCheck&) = default;
};

struct FolderCheck {
  std::optional<std::string> project_id;
  std::string status;
  std::optional<std::string> reason;

  friend bool operator==(const FolderCheck&, const FolderCheck&) = default;
};

struct AppCheck {
  std::string provider;
  std::string status;
  std::optional<std::string> reason;
  std::optional<WorkSessionCheck> work_sessions;
  std::vector<ServiceCheck> services;
  std::vector<FolderCheck> projects;

  friend bool operator==(const AppCheck&, const AppCheck&) = default;
};

struct ConnectionCheck {
  std::string checked_at;  // never empty in a result handed out
  std::string status;
  std::vector<AppCheck> apps;

  friend bool operator==(const ConnectionCheck&, const ConnectionCheck&) = default;
};

// The answer of "check_connection": `check` is present exactly when
// `supported` is true.
struct ConnectionCheckOutcome {
  bool supported = false;
  std::optional<ConnectionCheck> check;

  friend bool operator==(const ConnectionCheckOutcome&, const ConnectionCheckOutcome&) = default;
};

// Reads the client's raw output (or the saved result file): the last line
// whose first non-blank character is "{" must be one whole ConnectionCheck
// with a non-empty "checkedAt". Invalid UTF-8 is decoded lossily first.
// Earlier lines are never tried. The answer is already cut to the limits
// above. Never fails, never throws: every problem answers nullopt.
std::optional<ConnectionCheck> parse_connection_check(std::string_view bytes);

// "-E", "-s", the script, "--check-connection".
std::vector<std::string> connection_check_arguments(const std::filesystem::path& script);

// The window's form: every key of each record in declaration order, absent
// optionals as null, empty lists as [].
support::OrderedJson to_json(const ConnectionCheck& check);
support::OrderedJson to_json(const ConnectionCheckOutcome& outcome);

// Building blocks of the reader, exposed for their own tests.
namespace detail {
// UTF-8 with every maximal invalid subsequence replaced by one U+FFFD.
std::string decode_lossy(std::string_view bytes);
// The first `limit` scalar values of valid UTF-8 `text`.
void cut_to_chars(std::string& text, std::size_t limit);
// The line the reader takes, or nullopt when no line qualifies.
std::optional<std::string_view> result_line(std::string_view text);
}  // namespace detail

}  // namespace connection_check
