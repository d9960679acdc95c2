#pragma once
// Which build this is: fixed when the program is built, reported by --build-id
// and logged at every start.

#include <filesystem>
#include <span>
#include <string>

#include "util/error.h"

namespace qb::build_id {

struct BuildIdentity {
  std::string sha;  // eight hexadecimal characters, or "unknown" outside a git checkout
  bool dirty = false;
  std::string built_at;  // RFC 3339, UTC, whole seconds
  std::string version;
};

// Provided by the build (a generated source).
BuildIdentity current_build_identity();

// One compact object: sha, dirty, builtAt, version. Falls back to
// {"sha":"unknown","serializeError":...} if the record cannot be written.
std::string build_identity_json(const BuildIdentity& identity);

// The --build-id one-shot option. `args` is the whole command line; the folder
// is the argument after the first "--build-id" unless it starts with "-", else
// `logs_dir`. Prints to standard output or error and returns the exit code.
int report_build_identity(std::span<const std::string> args,
                          const Result<std::filesystem::path>& logs_dir);

}  // namespace qb::build_id
