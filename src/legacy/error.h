// The one error of the legacy migration, and its text form: the form a
// rolled-back migration record keeps, so it must stay on one line and say
// exactly which step failed.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace legacy {

struct LegacyError {
  enum class Kind {
    NotFound,    // no legacy installation
    Invalid,     // a record exists but breaks the rule `text` names
    Credential,  // a required credential is missing or unusable
    Host,        // a scheduler or process step failed; `text` says which
    Io,          // a file operation failed; `text` is the kind of failure
  };
  Kind kind = Kind::NotFound;
  std::string text;  // Invalid, Host and Io only

  static LegacyError not_found() { return {Kind::NotFound, {}}; }
  static LegacyError invalid(std::string_view word) { return {Kind::Invalid, std::string(word)}; }
  static LegacyError credential() { return {Kind::Credential, {}}; }
  static LegacyError host(std::string text) { return {Kind::Host, std::move(text)}; }
  static LegacyError io(std::string text) { return {Kind::Io, std::move(text)}; }
  // Io with the short description of the error's kind ("entity not found");
  // the path and the code are dropped.
  static LegacyError io(std::error_code code);
  static LegacyError io_errno(int error_number);

  friend bool operator==(const LegacyError&, const LegacyError&) = default;
};

// The words of Invalid.
namespace invalid_word {
inline constexpr std::string_view kReceiptVersion = "receipt version";
inline constexpr std::string_view kReceiptField = "receipt field";
inline constexpr std::string_view kProviders = "providers";
inline constexpr std::string_view kLauncher = "launcher";
inline constexpr std::string_view kLaunchdLabel = "launchd label";
inline constexpr std::string_view kReleaseTrust = "release trust";
}  // namespace invalid_word

// The short description of an error's kind, as Io and Host texts carry it.
std::string kind_text(std::error_code code);

// NotFound, Credential, Invalid("release trust"), Host("a \"b\"\n") ...:
// the variant's name, then for Invalid, Host and Io the text in parentheses
// and double quotes, escaped so that the form holds no line break and no
// invisible character.
std::string text_form(const LegacyError& error);

}  // namespace legacy
