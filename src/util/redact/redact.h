#pragma once
// One redactor for every text that may carry a credential before it is logged,
// shown, stored in a trace or sent to a server. The patterns are fixed and
// compiled once per process; all functions are safe from any thread.

#include <span>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace qb::redact {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// Replaces every known token shape, then every long random-looking run of
// letters and digits, by "[REDACTED]". Text without a match comes back equal.
std::string redact_secrets(std::string_view text);

// A link as it may be logged or reported: its scheme, host and path only,
// redacted. Queries, fragments and user names carry codes and tokens that no
// pattern can recognise, so they never appear. A text that is not a link
// gives "[not a link]".
std::string link_for_log(std::string_view url);

// Words and identifiers from outside (a project id and the like) as they may be
// logged: the text itself when it is at most 64 letters, digits, ".", "_", ":"
// or "-" and carries no known token shape; otherwise only its length.
std::string id_for_log(std::string_view id);

// The token shapes, in the order they are applied.
std::span<const re2::RE2* const> secret_patterns();

// Runs of at least 32 ASCII letters and digits; redacted when their Shannon
// entropy exceeds 4.5 bits per character.
const re2::RE2& high_entropy_run_pattern();

// The account name inside a home-folder path (case-insensitive), with the
// named groups `prefix` (C:\Users\, /home/, /Users/ and the like) and `user`.
const re2::RE2& user_path_pattern();

}  // namespace qb::redact
