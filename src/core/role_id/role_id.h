#pragma once
// The seat of a project's crew: five built-in roles, or a custom role named by
// its own text. Written everywhere as its text form, a plain string:
//
//   RoleId role = parse_role_id("designer");   // Custom("designer")
//   to_string(role) == "designer";  serialize_role_id(RoleId::lead()) == "\"lead\"";
//
// JSON conversions for records holding a RoleId are in lib/role_id_json.h.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

class RoleId {
 public:
  enum class Kind : std::uint8_t { Lead, Coder, Reviewer, Researcher, Tester, Custom };

  static RoleId lead() { return RoleId(Kind::Lead); }
  static RoleId coder() { return RoleId(Kind::Coder); }
  static RoleId reviewer() { return RoleId(Kind::Reviewer); }
  static RoleId researcher() { return RoleId(Kind::Researcher); }
  static RoleId tester() { return RoleId(Kind::Tester); }
  // A custom role holding exactly `id`, even when it spells a built-in role;
  // parse_role_id is the reading that recognises those.
  static RoleId custom(std::string id) { return RoleId(Kind::Custom, std::move(id)); }

  Kind kind() const noexcept { return kind_; }
  bool is_custom() const noexcept { return kind_ == Kind::Custom; }
  // The text form: the fixed text of a built-in role, the own text of a custom one.
  std::string_view text() const noexcept;

  friend bool operator==(const RoleId&, const RoleId&) = default;
  friend auto operator<=>(const RoleId&, const RoleId&) = default;

 private:
  explicit RoleId(Kind kind, std::string custom = {}) : kind_(kind), custom_(std::move(custom)) {}

  Kind kind_;
  std::string custom_;  // empty unless Custom
};

// "lead", "coder", "reviewer", "researcher" or "tester"; nullopt for a custom role.
std::optional<std::string_view> builtin_str(const RoleId& role) noexcept;

// A built-in role, or the custom role whose id is exactly "designer" (case
// and surrounding white space count).
bool role_is_builtin_or_designer(const RoleId& role) noexcept;

// Exact, case-sensitive match of the five built-in texts; anything else
// (the empty text included) is a custom role with that exact text.
RoleId parse_role_id(std::string_view text);

// The text form, for messages, keys and log lines.
std::string to_string(const RoleId& role);

// The JSON form: a string holding the text form, e.g. "\"lead\"".
std::string serialize_role_id(const RoleId& role);

// The diagnostic form: Lead, Coder, ... or Custom("<id>") with the id escaped.
std::string debug_string(const RoleId& role);

}  // namespace qb

template <>
struct std::hash<qb::RoleId> {
  std::size_t operator()(const qb::RoleId& role) const noexcept {
    return std::hash<std::string_view>{}(role.text()) ^ static_cast<std::size_t>(role.kind());
  }
};
