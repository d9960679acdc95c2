/*
 * Classifies and compares stage commands by verb and flags, and normalizes the phase ids and
 * titles that go with them. Reviewer flags live in one table, and through it they also count as
 * chain-controlled, so a new row there changes lane lookup, command identity and stage shapes
 * together. Apart from one file check under .planning, the functions work on their arguments alone
 * and keep no state between calls.
 */
#include "gsd/router/stage_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "util/text.h"

namespace qb::gsd {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kReviewerFlags = {{
    {"--claude", "claude"},
    {"--codex", "codex"},
    {"--coderabbit", "coderabbit"},
    {"--opencode", "opencode"},
    {"--qwen", "qwen"},
    {"--cursor", "cursor"},
    {"--antigravity", "antigravity"},
    {"--agy", "antigravity"},
    {"--ollama", "ollama"},
    {"--lm-studio", "lm_studio"},
    {"--llama-cpp", "llama_cpp"},
    {"--kimi-code", "kimi-code"},
}};

bool has_flag(const GsdCommand& c, std::string_view flag) {
  return std::ranges::find(c.flags, flag) != c.flags.end();
}

// "007.010" gives "7" and "10"; a segment that is empty or all zeros becomes "0". Segments stay
// text, so a very long number cannot overflow.
std::vector<std::string> phase_segments(std::string_view id) {
  std::string_view t = trim_white_space(id);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = t.find('.', start);
    std::string_view part = t.substr(start, dot == std::string_view::npos ? t.npos : dot - start);
    std::size_t first = part.find_first_not_of('0');
    out.emplace_back(first == std::string_view::npos ? "0" : part.substr(first));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

GsdCommand make_gsd_command(std::string_view verb, std::string_view phase,
                            const std::vector<std::string>& flags) {
  return GsdCommand{std::string(verb), std::string(phase), flags};
}

StageKind stage_kind(const GsdCommand& c) {
  const std::string& v = c.verb;
  if (v == "discuss-phase" || v == "new-project" || v == "new-milestone") return StageKind::Discuss;
  if (v == "plan-phase")
    return has_flag(c, "--research-phase") ? StageKind::Research : StageKind::Plan;
  if (v == "ui-phase") return StageKind::Ui;
  if (v == "execute-phase") return StageKind::Execute;
  if (v == "code-review") return StageKind::Review;
  if (v == "verify-work" || v == "complete-milestone") return StageKind::Verify;
  return StageKind::None;
}

// None (255) comes out as 0, the same as Discuss, so a caller that must tell them apart has to
// look at the kind itself.
std::uint8_t stage_kind_index(std::uint8_t kind) {
  return kind <= 6 ? kind : 0;
}

bool is_milestone_verb(std::string_view verb) {
  return verb == "new-project" || verb == "new-milestone" || verb == "complete-milestone";
}

bool is_research_plan(const GsdCommand& c) {
  return c.verb == "plan-phase" && has_flag(c, "--research-phase");
}

bool is_bare_plan(const GsdCommand& c) {
  return c.verb == "plan-phase" && c.flags.empty();
}

std::optional<std::string_view> reviewer_for_flag(std::string_view flag) {
  for (const auto& [f, runtime] : kReviewerFlags)
    if (f == flag) return runtime;
  return std::nullopt;
}

bool is_chain_controlled_flag(std::string_view word) {
  return word == "--auto" || word == "--skip-research" || word == "--skip-ui" ||
         word.starts_with("--files=") || reviewer_for_flag(word).has_value();
}

// Flags "--auto --research-phase --auto --auto" become "--research-phase --auto": the first is
// dropped, the one after "--research-phase" is kept as its argument, and the last is dropped
// because the exemption covers a single word.
GsdCommand without_chain_flags(const GsdCommand& c) {
  GsdCommand out{c.verb, c.phase, {}};
  bool after_research = false;
  for (const std::string& flag : c.flags) {
    if (!after_research && is_chain_controlled_flag(flag)) continue;
    out.flags.push_back(flag);
    after_research = flag == "--research-phase";
  }
  return out;
}

// Phases are compared as text here, so "03" and "3" make different commands, unlike in
// phase_ids_equal.
bool same_command(const GsdCommand& a, const GsdCommand& b) {
  return without_chain_flags(a) == without_chain_flags(b);
}

std::optional<StageShape> stage_shape(const GsdCommand& c) {
  StageShape shape;
  if (is_research_plan(c)) {
    shape.shape = StageShape::Kind::ResearchPlan;
  } else if (c.verb == "ui-phase") {
    shape.shape = StageShape::Kind::UiPhase;
  } else if (c.verb == "code-review") {
    shape.shape = StageShape::Kind::CodeReview;
    // Lanes must come from the original flags, because without_chain_flags removes the reviewer
    // flags from the stored command.
    for (const std::string& flag : c.flags)
      if (auto runtime = reviewer_for_flag(flag)) shape.lanes.emplace_back(*runtime);
  } else {
    return std::nullopt;
  }
  shape.phase = c.phase;
  shape.command = without_chain_flags(c);
  return shape;
}

std::optional<std::string> reviewer_lane(const std::vector<std::string>& flags) {
  for (const std::string& flag : flags)
    if (auto runtime = reviewer_for_flag(flag)) return std::string(*runtime);
  return std::nullopt;
}

std::optional<std::string> first_listed_flag(const std::vector<std::string>& list,
                                             const GsdCommand& c) {
  // The order of the list decides which flag wins, not the order in the command.
  for (const std::string& wanted : list)
    if (has_flag(c, wanted)) return wanted;
  return std::nullopt;
}

bool planning_file_exists(const std::filesystem::path& project, std::string_view name) {
  std::filesystem::path file = project / ".planning" / std::filesystem::path(name);
  struct stat st {};
  // lstat looks at the entry itself, so a link to a regular file fails the type test below, where
  // stat would let it pass.
  if (::lstat(file.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

// The first trim exposes the outer marks and the last removes blanks that stood inside them: "*
// Fix login *" in quotes loses the quotes and asterisks, then the inner blanks, and leaves Fix
// login. Marks in the middle of the text stay.
std::string strip_decoration(std::string_view text) {
  std::string_view t = trim_white_space(text);
  auto decoration = [](char c) { return c == '"' || c == '\'' || c == '*'; };
  while (!t.empty() && decoration(t.front())) t.remove_prefix(1);
  while (!t.empty() && decoration(t.back())) t.remove_suffix(1);
  return std::string(trim_white_space(t));
}

bool phase_ids_equal(std::string_view a, std::string_view b) {
  return phase_segments(a) == phase_segments(b);
}

bool is_regular_phase(std::string_view number) {
  std::size_t digits = 0;
  while (digits < number.size() && number[digits] >= '0' && number[digits] <= '9') ++digits;
  // Only the leading digits count, so "999.1" is read as 999 and is not regular, while "12.3" is
  // read as 12 and is.
  if (digits == 0) return true;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + digits, value);
  // The digits are known to be there, so the one possible error is a value beyond 64 bits.
  if (ec != std::errc()) return true;
  return value != 0 && value != 999;
}

}  // namespace qb::gsd
