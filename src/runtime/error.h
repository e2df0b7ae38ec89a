// The one error type of the runtime installer. Every caller branches on the
// kind alone; the texts only help a person diagnose a failure.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace runtime {

enum class RuntimeErrorKind {
  Network,          // a request could not be built, sent or completed
  HttpStatus,       // the final answer's status lies outside 200 to 299
  Parse,            // the feed is not JSON or has the wrong shape
  Signature,        // untrusted key, malformed key or signature, failed verification
  Manifest,         // the signed manifest or the envelope's version fails a check
  TooLarge,         // an answer's body exceeds its byte limit
  ArchiveMismatch,  // the archive's length or digest differs from the manifest
  Extraction,       // an archive entry is refused or cannot be read
  Probe,            // the interpreter self-test failed
  Io,               // a file-system step failed
};

struct RuntimeError {
  RuntimeErrorKind kind = RuntimeErrorKind::Io;
  std::uint16_t status = 0;  // HttpStatus only
  std::string text;          // Parse, Manifest, TooLarge, Extraction, Probe, Io

  static RuntimeError network() { return {RuntimeErrorKind::Network, 0, {}}; }
  static RuntimeError http_status(std::uint16_t code) {
    return {RuntimeErrorKind::HttpStatus, code, {}};
  }
  static RuntimeError parse(std::string t) { return {RuntimeErrorKind::Parse, 0, std::move(t)}; }
  static RuntimeError signature() { return {RuntimeErrorKind::Signature, 0, {}}; }
  static RuntimeError manifest(std::string t) {
    return {RuntimeErrorKind::Manifest, 0, std::move(t)};
  }
  static RuntimeError too_large() { return {RuntimeErrorKind::TooLarge, 0, "too large"}; }
  static RuntimeError archive_mismatch() { return {RuntimeErrorKind::ArchiveMismatch, 0, {}}; }
  static RuntimeError extraction(std::string t) {
    return {RuntimeErrorKind::Extraction, 0, std::move(t)};
  }
  static RuntimeError probe(std::string t) { return {RuntimeErrorKind::Probe, 0, std::move(t)}; }
  static RuntimeError io(std::string t) { return {RuntimeErrorKind::Io, 0, std::move(t)}; }
  // Io with the short description of the error's kind ("entity not found"),
  // never the full system message.
  static RuntimeError io(std::error_code code) { return io(io_kind_text(code)); }
  static RuntimeError io_errno(int err) {
    return io(std::error_code(err, std::generic_category()));
  }

  static std::string io_kind_text(std::error_code code);

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// "Network", "HttpStatus 404", "Extraction: path /etc/x", for logs of tests
// and diagnostics.
std::string describe(const RuntimeError& error);
const char* kind_name(RuntimeErrorKind kind);

}  // namespace runtime
