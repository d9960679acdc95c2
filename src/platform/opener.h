#pragma once
// Opening a link or a file with the user's default application, and showing a
// file in the system's file manager. Blocking threads only: both wait for the
// desktop to take the request.
//
// QUILLBARK_TEST_OPENER_LOG=<file> is for tests only: each request is
// appended to that file as one line ("open <uri>" or "reveal <path>") and
// nothing is launched.

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace qb::platform {

inline constexpr const char* kOpenerLogTestVariable = "QUILLBARK_TEST_OPENER_LOG";

// `uri` is a full URI (https:, mailto:, file:, ...); the caller checks what
// may be opened.
Result<void> open_with_default_app(std::string_view uri);

// Shows the file manager with `path` selected; where no file manager answers
// that request, opens the folder that holds it.
Result<void> reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace qb::platform
