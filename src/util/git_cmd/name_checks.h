#pragma once
// Pure checks on texts that come from agents, from git's output or from the
// front end before they are used as file names, commit ids, request keys or
// plan ids. None touches the file system. The workspace decisions read
// `is_request_key` and the plan-scope grammar from here; the git views read
// the rest.
//
//   if (!is_plan_scope(scope)) return invalid_scope();
//   if (auto s = scope_of_subject("feat(158-04): add menu")) ...;  // "158-04"

#include <optional>
#include <string_view>

namespace qb::git {

// A debug-silo note name: 1 to 64 bytes, ending ".md", a non-empty stem of
// ASCII letters, digits and '-', and no device name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9 in any case) as stem: those stay refused so repositories
// keep working on every system.
bool is_legal_silo_filename(std::string_view name);

// 1 to 64 ASCII hexadecimal digits, either case: a full or abbreviated commit id.
bool is_hex_id(std::string_view text);

// At most 64 bytes and a UUID in one of its text forms: 32 digits, the
// hyphenated 36-character form, that form in braces, or behind "urn:uuid:".
bool is_uuid_text(std::string_view text);
// The workspace decisions' click key: the same rule.
inline bool is_request_key(std::string_view text) { return is_uuid_text(text); }

// A plan id: at most 64 bytes of the form
// ^[0-9]+[A-Z]?(\.[0-9]+)*-[0-9]+[a-z]?$ (phase "07", "12B", "3.1.2"; plan "04", "2a").
bool is_plan_scope(std::string_view text);

// The scope of a conventional-commit subject: after a run of at least one
// ASCII lower-case letter at the very start, the text between the "(" that
// follows at once and the first ")" after it. "Feat(1-1)", "(1-1)" and
// "feat: x" have none. The scope is not checked against the plan grammar.
std::optional<std::string_view> scope_of_subject(std::string_view subject);

// A commit id a git view accepts from the front end: 4 to 64 hex digits.
bool is_commit_id(std::string_view text);

// A path inside the repository as the front end names it: 1 to 4096 bytes,
// no leading '/', no backslash, CR or LF, no ':' as second character, and
// every '/'-separated part non-empty and neither "." nor "..".
bool is_repo_relative_path(std::string_view text);

}  // namespace qb::git
