/*
 * Gives the two error enums their fixed names, one switch each. The views point at string
 * literals, so they stay valid for the whole run.
 */
#include "util/error.h"

namespace qb {

std::string_view to_string(ErrorKind kind) noexcept {
  // There is no default label, so a compiler that checks enum switches can report an enumerator
  // added without a name.
  switch (kind) {
    case ErrorKind::Internal:
      return "internal";
    case ErrorKind::InvalidInput:
      return "invalid_input";
    case ErrorKind::NotFound:
      return "not_found";
    case ErrorKind::Conflict:
      return "conflict";
    case ErrorKind::Io:
      return "io";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Unavailable:
      return "unavailable";
  }
  // Reached by a value outside the enumerators, such as one cast from a number.
  return "internal";
}

std::string_view to_string(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::None:
      return "";
    case ErrorCode::TurnInFlight:
      return "turn-in-flight";
    case ErrorCode::SessionEnded:
      return "session-ended";
    case ErrorCode::SessionRetired:
      return "session-retired";
    case ErrorCode::EngineOff:
      return "engine-off";
    case ErrorCode::ShellEmptyPrompt:
      return "shell-empty-prompt";
    case ErrorCode::ShellAttachmentsUnsupported:
      return "shell-attachments-unsupported";
    case ErrorCode::CheckpointFailed:
      return "checkpoint-failed";
  }
  return "";
}

}  // namespace qb
