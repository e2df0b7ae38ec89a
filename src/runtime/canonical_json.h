// The one fixed textual form of a JSON value that the feed's signature
// covers. Integers only, printable ASCII only, member names in byte order, no
// whitespace: anything else fails before a signature is looked at.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"
#include "support/json.h"
#include "support/result.h"

namespace runtime {

struct RuntimeEnvelope;

// Appends the canonical form of `value` to `out`. Fails with Manifest
// "non-integer number" or "non-printable or non-ASCII text"; after a failure
// `out` holds a partial form and must be discarded. Pure; never throws.
support::Result<void, RuntimeError> canonical_json(const support::Json& value, std::string& out);

// `prefix`, one zero byte, then the canonical form of the object
// {"keyId", "manifest", "schemaVersion"} of the envelope. The signature is
// not part of it. Fails only with the Manifest error of `canonical_json`.
support::Result<std::string, RuntimeError> signing_bytes(const RuntimeEnvelope& envelope,
                                                         std::string_view prefix);

}  // namespace runtime
