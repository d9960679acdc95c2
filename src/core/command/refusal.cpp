#include "core/command/refusal.h"

namespace qb::cmd {

std::string refusal_text(ErrorCode code, std::string_view sentence) {
  if (code == ErrorCode::None) return std::string(sentence);
  std::string out = "quillbark:";
  out += to_string(code);
  out += ':';
  // The checkpoint refusal has always run its sentence on without a blank.
  if (code != ErrorCode::CheckpointFailed) out += ' ';
  out += sentence;
  return out;
}

}  // namespace qb::cmd
