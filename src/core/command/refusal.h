#pragma once
// The text a command's failure leaves the back end as. A coded refusal reads
// "quillbark:<code>:" followed by its sentence, so readers of the plain text
// (the command line, logs of the page) still see the code; every other
// failure is its sentence alone. Nothing inside the back end reads this text:
// code that branches on a refusal asks the error for its code.

#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::cmd {

std::string refusal_text(ErrorCode code, std::string_view sentence);

inline std::string refusal_text(const Error& error) {
  return refusal_text(error.code(), error.message());
}

}  // namespace qb::cmd
