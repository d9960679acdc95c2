#pragma once
// The strict-codec form of a RoleId: a JSON string holding its text form, read
// back with parse_role_id (exactly the five built-in texts are built-in roles;
// "Lead" is a custom role).

#include <optional>
#include <utility>
#include <vector>

#include "core/role_id/role_id.h"
#include "util/json/codec.h"

namespace qb {

// A RoleId with an empty value (the Lead), for record members: a record is
// read into a default value member by member.
struct RecordRole : RoleId {
  RecordRole() : RoleId(RoleId::lead()) {}
  RecordRole(RoleId role) : RoleId(std::move(role)) {}  // NOLINT: converts both ways
};

}  // namespace qb

namespace qb::json {

template <>
struct Codec<RecordRole> {
  static bool decode(const Value& v, RecordRole& out, Decoder& d) {
    if (!v.is_string()) return d.invalid_type(v, expecting());
    out = RecordRole(parse_role_id(std::string_view(v.get_string().data(), v.get_string().size())));
    return true;
  }
  static void encode(Writer& w, const RecordRole& role) { w.string(role.text()); }
  static std::string_view expecting() { return "a string"; }
};

template <>
struct Codec<RoleId> {
  static bool decode(const Value& v, RoleId& out, Decoder& d) {
    if (!v.is_string()) return d.invalid_type(v, expecting());
    out = parse_role_id(std::string_view(v.get_string().data(), v.get_string().size()));
    return true;
  }
  static void encode(Writer& w, const RoleId& role) { w.string(role.text()); }
  static std::string_view expecting() { return "a string"; }
};

// A RoleId has no empty value, so its list and optional read each element
// into place rather than into a default one.
template <>
struct Codec<std::vector<RoleId>> {
  static bool decode(const Value& v, std::vector<RoleId>& out, Decoder& d) {
    if (!v.is_array()) return d.invalid_type(v, expecting());
    out.clear();
    const auto& arr = v.get_array();
    for (std::size_t i = 0; i < arr.size(); ++i) {
      auto scope = d.enter(i);
      if (!arr[i].is_string()) return d.invalid_type(arr[i], "a string");
      out.push_back(parse_role_id(std::string_view(arr[i].get_string().data(),
                                                   arr[i].get_string().size())));
    }
    return true;
  }
  static void encode(Writer& w, const std::vector<RoleId>& v) {
    w.begin_array();
    for (const RoleId& role : v) w.string(role.text());
    w.end_array();
  }
  static std::string_view expecting() { return "a sequence"; }
};

template <>
struct Codec<std::optional<RoleId>> {
  static bool decode(const Value& v, std::optional<RoleId>& out, Decoder& d) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!v.is_string()) return d.invalid_type(v, "a string");
    out = parse_role_id(std::string_view(v.get_string().data(), v.get_string().size()));
    return true;
  }
  static void encode(Writer& w, const std::optional<RoleId>& v) {
    if (v)
      w.string(v->text());
    else
      w.null();
  }
  static std::string_view expecting() { return "a string"; }
};

}  // namespace qb::json
