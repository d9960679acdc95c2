/*
 * Reads and writes GSD command lines as plain text. Parsing strips the prefix, tries the fixed
 * forms, then a grammar for verbs that take a phase, and last decides which kind of failure to
 * report. The sendable test is separate and looser about the verb but stricter about letter case,
 * so passing one does not imply passing the other. The milestone matchers work on the kit's state
 * texts and share only the compiled patterns' style with the rest.
 */
#include "gsd/router/command_line.h"

#include <re2/re2.h>

#include <array>
#include <vector>

namespace qb::gsd {

namespace {

// Wider than the verbs in bare_command_grammar: the three milestone and project verbs have their
// own branches in the parser. A verb here that fails to parse is reported without a verb word.
constexpr std::array<std::string_view, 9> kStageVerbs = {
    "discuss-phase", "plan-phase",  "execute-phase", "verify-work",       "ui-phase",
    "code-review",   "new-project", "new-milestone", "complete-milestone"};

// Compiled once on first use, kept for the life of the program.
const RE2& bare_command_grammar() {
  static const RE2 re(
      "^(discuss-phase|plan-phase|execute-phase|verify-work|ui-phase|code-review) "
      "([A-Za-z0-9][A-Za-z0-9._-]*)((?: --gaps| --research-phase [A-Za-z0-9][A-Za-z0-9._-]*)*)$");
  return re;
}
const RE2& milestone_version_grammar() {
  static const RE2 re("^v?[0-9]+(?:\\.[0-9]+)*$");
  return re;
}
const RE2& between_milestones_phase_grammar() {
  // Anchored at the start, with any text on the line allowed between the two words: "Milestone
  // v1.2 is now complete" matches.
  static const RE2 re("(?i)^milestone\\b.*\\b(?:complete|completed|shipped|archived)\\b");
  return re;
}
const RE2& between_milestones_status_grammar() {
  // Not anchored, but at most one word may stand between: "milestone v1.0 shipped" matches and
  // "milestone v1.0 is shipped" does not.
  static const RE2 re(
      "(?i)\\bmilestone\\s+(?:v?\\S+\\s+)?(?:complete|completed|shipped|archived)\\b|"
      "\\bawaiting\\s+(?:the\\s+)?next\\s+milestone\\b");
  return re;
}

bool is_stage_verb(std::string_view word) {
  for (std::string_view v : kStageVerbs)
    if (v == word) return true;
  return false;
}

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The captured flags begin with a space, so " --gaps" splits into an empty word, which is dropped,
// and "--gaps".
std::vector<std::string> split_flags(std::string_view part) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= part.size()) {
    std::size_t space = part.find(' ', start);
    std::string_view word = part.substr(start, space == part.npos ? part.npos : space - start);
    if (!word.empty()) out.emplace_back(word);
    if (space == part.npos) break;
    start = space + 1;
  }
  return out;
}

bool control_character_free(std::string_view text) {
  // Decodes UTF-8 only as far as the C1 range needs (U+0080..U+009F is C2 80..C2 9F).
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

// The result counts the optional sign, "gsd" and the separator: 5 for "/gsd-", 4 for "gsd:".
std::optional<std::size_t> gsd_prefix_length(std::string_view text) {
  std::size_t lead = (!text.empty() && (text[0] == '/' || text[0] == '$')) ? 1 : 0;
  if (text.size() < lead + 4) return std::nullopt;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (lower(text[lead]) != 'g' || lower(text[lead + 1]) != 's' || lower(text[lead + 2]) != 'd')
    return std::nullopt;
  char sep = text[lead + 3];
  if (sep != ':' && sep != '-') return std::nullopt;
  return lead + 4;
}

std::expected<GsdCommand, CommandLineFailure> parse_gsd_command_line(std::string_view text) {
  auto prefix = gsd_prefix_length(text);
  if (!prefix) return std::unexpected(CommandLineFailure{});
  std::string_view rest = text.substr(*prefix);

  if (rest == "new-project" || rest == "new-milestone")
    return GsdCommand{std::string(rest), "", {}};

  constexpr std::string_view kComplete = "complete-milestone ";
  if (rest.starts_with(kComplete)) {
    // The version travels in the phase field, so command_text writes "complete-milestone v1.2"
    // back unchanged.
    std::string_view version = rest.substr(kComplete.size());
    if (RE2::FullMatch(re2::StringPiece(version.data(), version.size()),
                       milestone_version_grammar()))
      return GsdCommand{"complete-milestone", std::string(version), {}};
  }

  std::string verb, phase, flags;
  if (RE2::FullMatch(re2::StringPiece(rest.data(), rest.size()), bare_command_grammar(), &verb,
                     &phase, &flags))
    return GsdCommand{std::move(verb), std::move(phase), split_flags(flags)};

  std::size_t n = 0;
  while (n < rest.size() && (ascii_letter(rest[n]) || ascii_digit(rest[n]) || rest[n] == '-')) ++n;
  std::string_view word = rest.substr(0, n);
  // Only a well-formed word that is no stage verb is named in the failure. "debug 3" yields
  // "debug", while "plan-phase" without its phase yields no word, because the verb is known and
  // the rest is at fault.
  if (!word.empty() && ascii_letter(word[0]) && (n == rest.size() || rest[n] == ' ') &&
      !is_stage_verb(word))
    return std::unexpected(CommandLineFailure{std::string(word)});
  return std::unexpected(CommandLineFailure{});
}

std::string command_text(const GsdCommand& command) {
  std::string out = command.verb;
  if (!command.phase.empty()) {
    out += ' ';
    out += command.phase;
  }
  for (const std::string& flag : command.flags) {
    out += ' ';
    out += flag;
  }
  return out;
}

// Empty words from doubled spaces are kept and joined again, so spacing differences still make two
// texts unequal.
std::string normalized_command_text(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (;;) {
    std::size_t space = text.find(' ', start);
    words.push_back(text.substr(start, space == text.npos ? text.npos : space - start));
    if (space == text.npos) break;
    start = space + 1;
  }
  std::string out;
  bool after_research = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    // The word after "--research-phase" is that flag's value, so it stays even when it looks like
    // a flag the chain controls.
    if (i >= 2 && !after_research && is_chain_controlled_flag(w)) continue;
    after_research = w == "--research-phase";
    if (i > 0) out += ' ';
    out += w;
  }
  return out;
}

// The verb needs at least one character and must end at a space or the end of the text:
// "/gsd-plan-phase 3" passes, "/gsd-" and "/gsd-plan2" do not.
bool is_single_gsd_command_line(std::string_view text) {
  if (text.empty() || !control_character_free(text)) return false;
  std::size_t i = (text[0] == '/' || text[0] == '$') ? 1 : 0;
  if (text.substr(i, 3) != "gsd") return false;
  i += 3;
  if (i >= text.size() || (text[i] != ':' && text[i] != '-')) return false;
  ++i;
  std::size_t run = i;
  while (run < text.size() && ((text[run] >= 'a' && text[run] <= 'z') || text[run] == '-')) ++run;
  if (run == i) return false;
  return run == text.size() || text[run] == ' ';
}

bool matches_between_milestones_phase(std::string_view phase) {
  return RE2::PartialMatch(re2::StringPiece(phase.data(), phase.size()),
                           between_milestones_phase_grammar());
}

bool matches_between_milestones_status(std::string_view status) {
  return RE2::PartialMatch(re2::StringPiece(status.data(), status.size()),
                           between_milestones_status_grammar());
}

}  // namespace qb::gsd
