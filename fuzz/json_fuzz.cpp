// The strict JSON reader: every accepted document, written back by the one
// writer, reads again to the same value; the secret-text overload agrees
// with the plain one.
#include "fuzz_common.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::bytes(data, size);
  auto value = support::parse_strict(text);
  auto secret = support::parse_strict(support::SecretText(std::string(text)));
  fuzz::check(value.has_value() == secret.has_value(), "plain and secret readers disagree");
  if (!value) return 0;
  fuzz::check(*value == *secret, "plain and secret readers read different values");
  support::wipe_json(*secret);

  const support::OrderedJson ordered = *value;
  const auto compact = support::write_compact(ordered);
  auto again = support::parse_strict(compact);
  fuzz::check(again.has_value(), "written document does not read back");
  fuzz::check(*again == *value, "written document reads back to another value");
  const auto pretty = support::write_pretty(ordered);
  auto pretty_again = support::parse_strict(pretty);
  fuzz::check(pretty_again.has_value() && *pretty_again == *value, "pretty form differs");
  return 0;
}
