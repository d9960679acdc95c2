/*
 * Converts a RoleId to and from its text, JSON and diagnostic forms. Writing goes through text(),
 * which picks a fixed word or the custom text, and reading goes through parse_role_id, which the
 * Boost.JSON overload calls as well. Both directions share one table whose positions are the
 * numeric values of RoleId::Kind, so the enum and the tables must change together.
 */
#include "core/role_id/role_id.h"

#include <array>

#include <boost/json.hpp>

#include "core/role_id/role_id_json.h"
#include "util/debug_quote.h"
#include "util/json/write.h"

namespace qb {

namespace {

// Indexed by Kind, in the enum's order. Custom has no entry here, while the debug table below has
// a sixth one for it.
constexpr std::array<std::string_view, 5> kBuiltinTexts = {"lead", "coder", "reviewer",
                                                           "researcher", "tester"};
constexpr std::array<std::string_view, 6> kDebugNames = {"Lead",       "Coder",  "Reviewer",
                                                         "Researcher", "Tester", "Custom"};

}  // namespace

std::string_view RoleId::text() const noexcept {
  // Custom must be handled first: its value is 5, one past the end of the five-entry table. The
  // view returned for it points into the role's own string, so it must not outlive the role or a
  // change to it.
  if (kind_ == Kind::Custom) return custom_;
  return kBuiltinTexts[static_cast<std::size_t>(kind_)];
}

std::optional<std::string_view> builtin_str(const RoleId& role) noexcept {
  if (role.is_custom()) return std::nullopt;
  return role.text();
}

bool role_is_builtin_or_designer(const RoleId& role) noexcept {
  return !role.is_custom() || role.text() == "designer";
}

RoleId parse_role_id(std::string_view text) {
  for (std::size_t i = 0; i < kBuiltinTexts.size(); ++i) {
    if (text == kBuiltinTexts[i]) {
      // The table index is the Kind: "reviewer" matches at i = 2, which is Kind::Reviewer.
      switch (static_cast<RoleId::Kind>(i)) {
        case RoleId::Kind::Lead:
          return RoleId::lead();
        case RoleId::Kind::Coder:
          return RoleId::coder();
        case RoleId::Kind::Reviewer:
          return RoleId::reviewer();
        case RoleId::Kind::Researcher:
          return RoleId::researcher();
        case RoleId::Kind::Tester:
          return RoleId::tester();
        case RoleId::Kind::Custom:
          break;
      }
    }
  }
  // The text is kept as it came, so "Lead" and " lead" become custom roles that differ from
  // RoleId::lead().
  return RoleId::custom(std::string(text));
}

std::string to_string(const RoleId& role) {
  return std::string(role.text());
}

std::string serialize_role_id(const RoleId& role) {
  std::string out;
  json::append_string(out, role.text());
  return out;
}

std::string debug_string(const RoleId& role) {
  const std::string_view name = kDebugNames[static_cast<std::size_t>(role.kind())];
  if (!role.is_custom()) return std::string(name);
  std::string out(name);
  out += "(";
  out += debug_quoted(role.text());
  out += ")";
  return out;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const RoleId& role) {
  json = boost::json::string(role.text());
}

boost::system::result<RoleId> tag_invoke(const boost::json::try_value_to_tag<RoleId>&,
                                         const boost::json::value& json) {
  // if_string gives a null pointer for any other JSON kind, which leads to the not_string error
  // rather than an exception.
  if (const auto* text = json.if_string()) {
    return parse_role_id(std::string_view(text->data(), text->size()));
  }
  return boost::system::error_code(boost::json::error::not_string);
}

}  // namespace qb
