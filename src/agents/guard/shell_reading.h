#pragma once
// Reading the command lines agents send to "Bash" and "PowerShell" without
// running them: segments, words, wrappers, inline scripts, substitutions,
// loop variables and path-shaped words. Pure text functions; nothing touches
// the file system. What cannot be read is reported as unreadable, never
// guessed.
//
//   for (const auto& seg : split_shell_segments(command))
//     auto words = skip_command_wrappers(strip_grouping_tokens(split_shell_words(seg.text)));

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::agents {

struct ShellSegment {
  std::string text;
  // Receives the previous segment's output through a single "|".
  bool piped = false;
  friend bool operator==(const ShellSegment&, const ShellSegment&) = default;
};

// At a "`" or "$(": the inner text's bounds and the position after the span.
struct SubstitutionSpan {
  std::size_t inner_start = 0;
  std::size_t inner_end = 0;
  std::size_t next = 0;
  friend bool operator==(const SubstitutionSpan&, const SubstitutionSpan&) = default;
};

// The one script the reader cannot read.
inline constexpr std::string_view kEncodedCommandUnreadable =
    "a PowerShell -EncodedCommand script is base64, so the command it runs cannot be read and "
    "judged";

struct InlineScript {
  enum class Kind { None, Script, Unreadable };
  Kind kind = Kind::None;
  // The script, or the reason it cannot be read.
  std::string text;
  friend bool operator==(const InlineScript&, const InlineScript&) = default;
};

// Variable name to its known values, or none when they cannot be known.
// Always holds "_" as unknown.
using VariableTable = std::map<std::string, std::optional<std::vector<std::string>>>;

struct ShellExpansion {
  enum class Kind { NoReference, Texts, Unknown };
  Kind kind = Kind::NoReference;
  std::vector<std::string> texts;
  friend bool operator==(const ShellExpansion&, const ShellExpansion&) = default;
};

std::vector<ShellSegment> split_shell_segments(std::string_view command);
std::optional<SubstitutionSpan> substitution_span(std::string_view chars, std::size_t position);
// Quote characters stay inside the words.
std::vector<std::string> split_shell_words(std::string_view text);
std::vector<std::string> strip_grouping_tokens(std::vector<std::string> words);
// The words from the real command on: assignments and the wrappers env,
// nohup, time, command, exec and xargs (with their options) dropped.
std::vector<std::string> skip_command_wrappers(std::vector<std::string> words);
std::string normalize_verb(std::string_view word);
// Every leading and trailing quote character removed.
std::string unquote_token(std::string_view word);
// One pair of matching outer quotes removed; with `unescape`, a doubled
// enclosing quote becomes one and, in double quotes, a backtick before a
// double quote is dropped (PowerShell's escapes).
std::string unquote_script_word(std::string_view word, bool unescape);
InlineScript extract_inline_script(const std::vector<std::string>& words);
// The inline script of the unwrapped words, then every substitution of the
// raw segment; never a None entry.
std::vector<InlineScript> nested_scripts(std::string_view segment,
                                         const std::vector<std::string>& words);
// Per word: whether it starts inside a $( ... ) span.
std::vector<bool> substitution_depth_flags(const std::vector<std::string>& words);
// The word, and the text after its first "=" when there is one.
std::vector<std::string> path_candidates(std::string_view word);
bool is_non_path_operand(const std::vector<std::string>& words, std::size_t index);
VariableTable collect_shell_variables(std::string_view command);
ShellExpansion expand_shell_variables(const VariableTable& table, std::string_view text);
std::string clean_path_token(std::string_view text);
bool looks_rooted(std::string_view text);
bool is_bare_variable_token(std::string_view word);
bool looks_like_path_argument(std::string_view text);

// Shared by the readers: ASCII lower case, and a shell identifier.
std::string ascii_lower(std::string_view text);
bool is_shell_identifier(std::string_view text);

}  // namespace qb::agents
