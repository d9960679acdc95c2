#pragma once
// Names that end up in folders and branches, and the redactor for texts that
// end up in project files and prompts. Their outputs are stored, so their
// rules never drift:
//
//   lane_slug("Core Loop (version 2)") == "core-loop-version-2"
//   short_fnv_hash("") == "84222325"
//   redact_secret_lines("api_key=abc\nnote: keep") == "api_key= [redacted]\nnote: keep"

#include <string>
#include <string_view>

#include "history/worktree/lane_names.h"

namespace qb::projects {

// One rule for lane branches and phase folders alike.
using worktree::lane_slug;

// The low 32 bits of the 64-bit FNV-1a hash of the UTF-8 bytes, 8 lower-case
// hex digits; no seed, so equal texts give equal hashes on every machine.
std::string short_fnv_hash(std::string_view text);

// Each line whose key (the text before its first ':' or '=', lower-cased)
// holds token, secret, key, password, bearer or authorization becomes the key,
// the separator and " [redacted]". Lines are split at "\n" (a "\r" before it
// dropped) and joined with "\n"; a final line break is not kept.
std::string redact_secret_lines(std::string_view text);

}  // namespace qb::projects
