/*
 * Peels annotations off the end of a card line and holds small helpers for titles, roles and
 * results. The line parser alternates between strip_plan_bullet_tags and its own cut of a known
 * status label, feeding what is left of the text into the next pass until nothing changes.
 */
#include "board/plan_card_line.h"

#include <boost/json/object.hpp>

#include <array>

#include "board/card_title_text.h"
#include "board/plan_bullet.h"
#include "core/decision_trace/decision_trace.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::plan_text {

namespace {

constexpr std::string_view kTarget = "quillbark::board::plan_text";
constexpr std::array<std::string_view, 6> kStatusLabels = {"up-next", "doing", "awaiting",
                                                           "review",  "done",  "blocked"};

std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

PlanCardLine parse_plan_card_line(std::string_view line) {
  std::string text(trim_white_space(line));
  PlanCardLine out;
  // Tags and labels may come in either order. "Ship it (role: tester) [Done]" loses the label in
  // the first pass and the role in the second; the third changes nothing and ends the loop.
  for (int pass = 0; pass < 4; ++pass) {
    const std::string remembered = text;
    agents::PlanBulletTags tags = agents::strip_plan_bullet_tags(text);
    text = tags.title;
    if (!out.role && tags.role) {
      const std::string_view role = trim_white_space(*tags.role);
      if (!role.empty()) out.role = std::string(role);
    }
    text = std::string(trim_end(text));
    if (text.ends_with(']')) {
      const std::size_t open = text.rfind('[');
      if (open != std::string::npos) {
        const std::string label = ascii_lower(
            trim_white_space(std::string_view(text).substr(open + 1, text.size() - open - 2)));
        for (std::string_view known : kStatusLabels) {
          if (label != known) continue;
          text = std::string(trim_end(std::string_view(text).substr(0, open)));
          // The label is cut even when a status is already set: "X [done] [review]" gives title
          // "X" and status "review".
          if (!out.status) out.status = std::string(known);
          break;
        }
      }
    }
    if (text == remembered) break;
  }
  out.title = std::string(first_utf8_chars(trim_white_space(text), kCardLineTitleChars));
  // A line of annotations alone would have no title, so the full line is used: "[done]" keeps that
  // title along with status "done".
  if (out.title.empty())
    out.title = std::string(first_utf8_chars(trim_white_space(line), kCardLineTitleChars));
  return out;
}

std::vector<std::string> title_words(std::string_view title) {
  return match_words(title);
}

bool is_verifier_role(const RoleId& role) {
  return role.kind() == RoleId::Kind::Tester;
}

void warn_verify_dep_unattributed(std::string_view card_title, std::string_view reason) {
  QB_WARN(kTarget, kVerifyDepUnattributedWarning, {"card", card_title}, {"reason", reason});
  boost::json::object details;
  details["card"] = card_title;
  details["reason"] = reason;
  decision_trace::record_decision_trace("verify_dep_unattributed", std::move(details));
}

std::optional<bool> latest_result_succeeded(std::span<const events::AgentEvent> events) {
  // Walking from the back makes the newest result decide, so an earlier success cannot hide a
  // later failure.
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (const auto* result = std::get_if<events::ResultEvent>(&*it))
      return result->subtype.kind == events::ResultSubtype::Kind::Success;
  return std::nullopt;
}

}  // namespace qb::plan_text
