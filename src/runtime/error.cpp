/*
 * Turns runtime errors into short, fixed texts for logs and diagnostics: `io_kind_text` maps a
 * system error code to a description of its kind, `kind_name` names each error kind, and
 * `describe` joins the kind with its status or text.
 */
#include "runtime/error.h"

#include <cerrno>

namespace runtime {

std::string RuntimeError::io_kind_text(std::error_code code) {
  // Only codes of the generic and system categories are read as errno values; a code of any other
  // category gives "other error" whatever its number.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return "other error";
  }
  switch (code.value()) {
    case ENOENT:
      return "entity not found";
    // Several errno values share one text here and for EMFILE/ENFILE, so the text alone cannot
    // tell them apart.
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
      return "entity already exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "filesystem quota exceeded";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ELOOP:
      return "filesystem loop or indirection limit";
    case ENAMETOOLONG:
      return "filename too long";
    case EXDEV:
      return "cross-device link or rename";
    case EINVAL:
      return "invalid input parameter";
    case EBUSY:
      return "resource busy";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case ENOMEM:
      return "out of memory";
    case EINTR:
      return "operation interrupted";
    case EIO:
      return "input/output error";
    case ENOEXEC:
      return "executable file format error";
    case ETXTBSY:
      return "executable file busy";
    case ENOLCK:
      return "no locks available";
    default:
      return "other error";
  }
}

const char* kind_name(RuntimeErrorKind kind) {
  switch (kind) {
    case RuntimeErrorKind::Network:
      return "Network";
    case RuntimeErrorKind::HttpStatus:
      return "HttpStatus";
    case RuntimeErrorKind::Parse:
      return "Parse";
    case RuntimeErrorKind::Signature:
      return "Signature";
    case RuntimeErrorKind::Manifest:
      return "Manifest";
    case RuntimeErrorKind::TooLarge:
      return "TooLarge";
    case RuntimeErrorKind::ArchiveMismatch:
      return "ArchiveMismatch";
    case RuntimeErrorKind::Extraction:
      return "Extraction";
    case RuntimeErrorKind::Probe:
      return "Probe";
    case RuntimeErrorKind::Io:
      return "Io";
  }
  // Reached only for a value outside the listed kinds, such as an integer cast to the enum.
  return "Unknown";
}

std::string describe(const RuntimeError& error) {
  std::string out = kind_name(error.kind);
  // HttpStatus shows its status and ignores the text, so 404 gives "HttpStatus 404". Other kinds
  // add ": text" only when the text is non-empty, so `network()` gives "Network" and `too_large()`
  // gives "TooLarge: too large".
  if (error.kind == RuntimeErrorKind::HttpStatus) {
    out.append(" ").append(std::to_string(error.status));
  } else if (!error.text.empty()) {
    out.append(": ").append(error.text);
  }
  return out;
}

}  // namespace runtime
