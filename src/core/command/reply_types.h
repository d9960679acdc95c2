#pragma once
// The front end's (TypeScript) type of a command's reply, read from the JSON
// shapes the back end writes: records through their own member tables, named
// enums through their texts. Records met on the way become interfaces; a type
// the front end declares in a file of its own (qb_ts_import beside the type
// names it and the file) is imported from there.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json/record.h"

namespace qb::cmd {

struct TsTypes {
  struct Interface {
    const void* record = nullptr;  // one address per C++ record type
    std::string text;              // "export interface Name { ... }"
  };
  std::map<std::string, Interface, std::less<>> interfaces;
  // Names under which two different records are written.
  std::vector<std::string> conflicts;
  // The names to import, by the file that declares them.
  std::map<std::string, std::set<std::string>, std::less<>> imports;
};

template <class T>
std::string ts_type(TsTypes& types);

template <class T>
concept TsImported = requires {
  qb_ts_import(json::Tag<T>{});
};

namespace detail {

template <class T>
struct TsOptional : std::false_type {};
template <class T>
struct TsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};
template <class T>
struct TsVector : std::false_type {};
template <class T>
struct TsVector<std::vector<T>> : std::true_type {
  using inner = T;
};
template <class T>
struct TsMap : std::false_type {};
template <class T>
struct TsMap<std::map<std::string, T>> : std::true_type {
  using inner = T;
};

inline std::string ts_grouped(std::string type) {
  return type.find(' ') == std::string::npos ? type : "(" + type + ")";
}

inline std::string ts_member_name(std::string_view name) {
  bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
  for (char c : name)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '$');
  return plain ? std::string(name) : "\"" + std::string(name) + "\"";
}

template <class T>
std::string ts_record(TsTypes& types) {
  static constexpr auto layout = json::Codec<T>::layout;
  std::string name(layout.name);
  std::string body = "export interface " + name + " {\n";
  auto member = [&types, &body](const auto& f) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
    body += "  " + ts_member_name(f.name);
    if constexpr (TsOptional<M>::value) {
      if (f.omit_none) {
        body += "?: " + ts_type<typename TsOptional<M>::inner>(types) + ";\n";
        return;
      }
    }
    body += ": " + ts_type<M>(types) + ";\n";
  };
  static constexpr char kRecord = 0;
  // Entered before its members are read, so that a record holding itself ends.
  auto [it, fresh] = types.interfaces.try_emplace(name, TsTypes::Interface{&kRecord, {}});
  if (!fresh) {
    if (it->second.record != &kRecord) types.conflicts.push_back(name);
    return name;
  }
  std::apply([&member](const auto&... f) { (member(f), ...); }, layout.fields);
  body += "}\n";
  types.interfaces[name].text = std::move(body);
  return name;
}

}  // namespace detail

template <class T>
std::string ts_type(TsTypes& types) {
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else if constexpr (TsImported<T>) {
    const auto [name, file] = qb_ts_import(json::Tag<T>{});
    types.imports[std::string(file)].emplace(name);
    return std::string(name);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (json::NamedEnum<T>) {
    std::string out;
    for (const auto& [value, text] : qb_json_enum(json::Tag<T>{}).variants)
      out += (out.empty() ? "\"" : " | \"") + std::string(text) + "\"";
    return out;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (detail::TsOptional<T>::value) {
    return ts_type<typename detail::TsOptional<T>::inner>(types) + " | null";
  } else if constexpr (detail::TsVector<T>::value) {
    return detail::ts_grouped(ts_type<typename detail::TsVector<T>::inner>(types)) + "[]";
  } else if constexpr (detail::TsMap<T>::value) {
    return "Record<string, " + ts_type<typename detail::TsMap<T>::inner>(types) + ">";
  } else if constexpr (json::Record<T>) {
    return detail::ts_record<T>(types);
  } else {
    return "unknown";
  }
}

}  // namespace qb::cmd
