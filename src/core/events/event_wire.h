/*
 * Maps C++ event types to JSON text and to TypeScript through one template, Wire<T>, with write,
 * read and ts functions. Simple types call the JSON writer and reader directly, while optionals,
 * lists and tabled records recurse into the Wire of what they hold. A record's table, found
 * through table_of(), drives all three directions, so key names and the rules for absent members
 * stay in step. The ts functions return the type to write in place and collect named declarations
 * in a shared TsOut on the way.
 */
#pragma once
// How the values inside agent events cross the wire: for each type its
// writer, its reader and its TypeScript type. Records and variants follow
// their member tables (core/events/agent_event_table.h), so a member is
// written, read and typed from its one row. Shared by the event codec and the
// front end's type generator only.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/events/agent_event.h"
#include "util/json/reader.h"
#include "util/json/write.h"

namespace qb::events::wire {

// An empty value that carries a type into table_of() and names_of(), so that overload resolution
// picks the right table without an object of that type.
template <class T>
struct Tag {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// When a member is written.
enum class When : std::uint8_t {
  Held,    // an optional member is left out when it holds none
  Always,  // written, null when it holds none
  True,    // a flag written only when set; absent reads as false
};

template <class C, class M>
struct Member {
  std::string_view name;
  M C::*ptr;
  When when = When::Held;

  // Works on a copy, so it can be chained onto member() inside a constant table. It separates
  // "known to be none" from "not sent": the key stays and holds null.
  constexpr Member null_when_none() const {
    static_assert(IsOptional<M>::value, "null_when_none applies to optional members");
    Member m = *this;
    m.when = When::Always;
    return m;
  }
  constexpr Member only_when_true() const {
    static_assert(std::is_same_v<M, bool>, "only_when_true applies to flags");
    Member m = *this;
    m.when = When::True;
    return m;
  }
  // Tells the reader which keys must be present. A plain string or a plain flag is required; an
  // optional is not, even when it is written as null, and neither is a flag marked
  // only_when_true().
  constexpr bool required() const { return !IsOptional<M>::value && when != When::True; }
};

template <class C, class M>
constexpr Member<C, M> member(std::string_view name, M C::*ptr) {
  return {name, ptr};
}

// A record's members in wire order. A variant of AgentEvent has no array
// form; a nested record reads also from the array of its values, of which the
// first `array_min` must be there.
template <class C, class... Ms>
struct Table {
  std::string_view name;
  bool variant = false;
  // Starts at the full member count, so the array form needs every value unless array_needs()
  // lowers the number. With four members and array_needs(2), the last two values may be missing.
  std::size_t array_min = sizeof...(Ms);
  std::tuple<Ms...> members;

  constexpr Table array_needs(std::size_t n) const {
    Table t = *this;
    t.array_min = n;
    return t;
  }
};

template <class C, class... Ms>
constexpr Table<C, Ms...> record(std::string_view name, Ms... members) {
  return {name, false, sizeof...(Ms), std::tuple<Ms...>(members...)};
}

template <class C, class... Ms>
constexpr Table<C, Ms...> variant(std::string_view declared, Ms... members) {
  return {declared, true, 0, std::tuple<Ms...>(members...)};
}

// A closed set written by name: the TypeScript alias and the names in
// declaration order.
template <std::size_t N>
struct Names {
  std::string_view name;
  // A reference, not a copy: the array must outlive this object, which holds for the
  // namespace-level constants used with it.
  const std::array<std::string_view, N>& texts;
};

// True when an overload of table_of() accepts the type's Tag. Declaring a table is thus all it
// takes to give a record its codec.
template <class T>
concept HasTable = requires {
  table_of(Tag<T>{});
};

template <class E>
concept HasNames = std::is_enum_v<E> && requires {
  names_of(Tag<E>{});
};

// The TypeScript declarations met while typing values: named interfaces and
// aliases, by name.
struct TsOut {
  // Sorted by name, so the generated text does not depend on the order in which the types were
  // met.
  std::map<std::string, std::string, std::less<>> declarations;
};

// Left undefined on purpose of use: a member whose type has no specialization stops the build
// instead of being written in some default form.
template <class T>
struct Wire;

template <>
struct Wire<std::string> {
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
  static bool read(json::Reader& r, std::string& v) { return r.read_text(v); }
  static std::string ts(TsOut&) { return "string"; }
};

template <>
struct Wire<bool> {
  static void write(json::Writer& w, bool v) { w.boolean(v); }
  static bool read(json::Reader& r, bool& v) { return r.read_bool(v); }
  static std::string ts(TsOut&) { return "boolean"; }
};

template <>
struct Wire<std::uint32_t> {
  // Widened explicitly so that the call picks the writer's unsigned 64-bit overload without
  // ambiguity.
  static void write(json::Writer& w, std::uint32_t v) { w.number(std::uint64_t{v}); }
  static bool read(json::Reader& r, std::uint32_t& v) { return r.read_u32(v); }
  static std::string ts(TsOut&) { return "number"; }
};

template <>
struct Wire<std::uint64_t> {
  static void write(json::Writer& w, std::uint64_t v) { w.number(v); }
  static bool read(json::Reader& r, std::uint64_t& v) { return r.read_u64(v); }
  static std::string ts(TsOut&) { return "number"; }
};

template <>
struct Wire<double> {
  static void write(json::Writer& w, double v) { w.number(v); }
  static bool read(json::Reader& r, double& v) { return r.read_f64(v); }
  static std::string ts(TsOut&) { return "number"; }
};

// Free JSON from the agent program: keys sorted at every depth.
template <>
struct Wire<JsonValue> {
  static void write(json::Writer& w, const JsonValue& v) { w.value(v, json::KeyOrder::Sorted); }
  static bool read(json::Reader& r, JsonValue& v) { return r.read_value(v); }
  static std::string ts(TsOut&) { return "unknown"; }
};

template <std::size_t N>
std::string ts_union(const std::array<std::string_view, N>& texts) {
  std::string out;
  // The separator goes in front of each name but the first: the names max and smart give "max" |
  // "smart", quotes included.
  for (std::string_view t : texts) out += (out.empty() ? "\"" : " | \"") + std::string(t) + "\"";
  return out;
}

template <std::size_t N>
std::string ts_alias(TsOut& out, const Names<N>& names) {
  // try_emplace keeps the first declaration, so a set used by several members is declared once.
  out.declarations.try_emplace(std::string(names.name), "export type " + std::string(names.name) +
                                                            " = " + ts_union(names.texts) + ";\n");
  return std::string(names.name);
}

// Turns the position of the matched name into the enumerator. This holds only while the
// enumerators count up from 0 without gaps, in the same order as the texts. On failure `out` is
// left untouched.
template <class E, std::size_t N>
bool read_name(json::Reader& r, const std::array<std::string_view, N>& texts, E& out) {
  std::size_t index = 0;
  if (!json::read_name(r, texts, index)) return false;
  out = static_cast<E>(index);
  return true;
}

template <HasNames E>
struct Wire<E> {
  static constexpr auto names = names_of(Tag<E>{});
  // The enumerator is used as an index unchecked, so each one needs its entry in the texts; adding
  // an enumerator means adding its name at the same position.
  static void write(json::Writer& w, E v) { w.string(names.texts[static_cast<std::size_t>(v)]); }
  static bool read(json::Reader& r, E& v) { return read_name(r, names.texts, v); }
  static std::string ts(TsOut& out) { return ts_alias(out, names); }
};

template <>
struct Wire<AgentId> {
  static void write(json::Writer& w, AgentId v) { w.string(to_wire(v)); }
  static bool read(json::Reader& r, AgentId& v) { return read_name(r, kAgentIdWire, v); }
  static std::string ts(TsOut& out) {
    return ts_alias(out, Names<kAgentIdWire.size()>{"AgentId", kAgentIdWire});
  }
};

template <>
struct Wire<RoleId> {
  static void write(json::Writer& w, const RoleId& v) { w.string(v.text()); }
  static bool read(json::Reader& r, RoleId& v);
  static std::string ts(TsOut&) { return "string"; }
};

template <class T>
struct Wire<std::optional<T>> {
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v)
      Wire<T>::write(w, *v);
    else
      w.null();
  }
  static bool read(json::Reader& r, std::optional<T>& v) {
    // take_null() can return false because the value is not null or because reading failed. The
    // check of failed() below tells the two apart before a value is read.
    if (r.take_null()) {
      v.reset();
      return !r.failed();
    }
    if (r.failed()) return false;
    // The value is created first and read in place, so after a failed read the optional may hold a
    // partly read value. Callers must go by the returned flag.
    return Wire<T>::read(r, v.emplace());
  }
  static std::string ts(TsOut& out) { return Wire<T>::ts(out) + " | null"; }
};

// Full specialization, preferred over the general optional above, which would need a Wire for the
// bare 32-bit type. The reader handles the null and the number in one call.
template <>
struct Wire<std::optional<std::int32_t>> {
  static void write(json::Writer& w, const std::optional<std::int32_t>& v) {
    if (v)
      w.number(static_cast<std::int64_t>(*v));
    else
      w.null();
  }
  static bool read(json::Reader& r, std::optional<std::int32_t>& v) {
    return r.read_optional_i32(v);
  }
  static std::string ts(TsOut&) { return "number | null"; }
};

template <class T>
struct Wire<std::vector<T>> {
  static void write(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) Wire<T>::write(w, item);
    w.end_array();
  }
  static bool read(json::Reader& r, std::vector<T>& v) {
    // Reading replaces the old contents rather than adding to them, so a reused object does not
    // keep items from an earlier read.
    v.clear();
    if constexpr (std::is_same_v<T, std::string>)
      return json::read_text_list(r, v);
    else
      return json::read_list(r, [&] { return Wire<T>::read(r, v.emplace_back()); });
  }
  static std::string ts(TsOut& out) {
    std::string inner = Wire<T>::ts(out);
    // A space means the element type is a union, which needs brackets because [] binds tighter
    // than |. "string" becomes "string[]", while "string | null" becomes "(string | null)[]".
    const bool one_word = std::find(inner.begin(), inner.end(), ' ') == inner.end();
    return (one_word ? inner : "(" + inner + ")") + "[]";
  }
};

// The closed sets whose members carry payloads, written as {"<name>": payload}
// or as the bare name; their codecs are written by hand beside the rest.
template <>
struct Wire<VendorText> {
  static void write(json::Writer& w, const VendorText& v);
  static bool read(json::Reader& r, VendorText& v);
  static std::string ts(TsOut& out);
};
template <>
struct Wire<StopReason> {
  static void write(json::Writer& w, const StopReason& v);
  static bool read(json::Reader& r, StopReason& v);
  static std::string ts(TsOut& out);
};
template <>
struct Wire<HopVerdict> {
  static void write(json::Writer& w, const HopVerdict& v);
  static bool read(json::Reader& r, HopVerdict& v);
  static std::string ts(TsOut& out);
};
template <>
struct Wire<ResultSubtype> {
  static void write(json::Writer& w, const ResultSubtype& v);
  static bool read(json::Reader& r, ResultSubtype& v);
  static std::string ts(TsOut& out);
};

// The codec for any type with a table. The member list is unpacked at compile time, so each member
// is handled with its own static type, while the JSON reader sees only names, bits and an index.
template <HasTable T>
struct Wire<T> {
  static constexpr auto table = table_of(Tag<T>{});
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(table.members)>;
  static constexpr std::array<std::string_view, kCount> kNames =
      std::apply([](const auto&... m) { return std::array<std::string_view, kCount>{m.name...}; },
                 table.members);
  // Bit i is set when member i must be present. For required, optional, required the bits are 1 +
  // 4 = 5. A required member at index 64 or above would shift past the mask, which a constant
  // expression rejects at build time.
  static constexpr std::uint64_t kRequired = std::apply(
      [](const auto&... m) {
        std::uint64_t bits = 0;
        std::size_t i = 0;
        ((bits |= m.required() ? std::uint64_t{1} << i : 0, ++i), ...);
        return bits;
      },
      table.members);

  static const json::Members& members() {
    // The two texts and the description are function statics, built once on first use. The
    // description comes last, so the texts outlive anything in it that refers to them.
    static const std::string expecting =
        (table.variant ? "struct variant AgentEvent::" : "struct ") + std::string(table.name);
    static const std::string array_expecting =
        table.variant ? std::string()
                      : "struct " + std::string(table.name) + " with " + std::to_string(kCount) +
                            (kCount == 1 ? " element" : " elements");
    static const json::Members m{kNames,
                                 kRequired,
                                 expecting,
                                 table.variant ? 0 : table.array_min,
                                 table.variant ? 0 : kCount,
                                 array_expecting};
    return m;
  }

  static void write(json::Writer& w, const T& v) {
    w.begin_object();
    // The fold runs from left to right, so keys appear in table order; reordering a table changes
    // the text that is written.
    std::apply([&](const auto&... m) { (write_member(w, v, m), ...); }, table.members);
    w.end_object();
  }

  template <class M>
  static void write_member(json::Writer& w, const T& v, const Member<T, M>& m) {
    const M& value = v.*(m.ptr);
    // Checked at compile time because only optionals can be tested for holding nothing. An
    // optional marked Always passes through and its Wire writes null.
    if constexpr (IsOptional<M>::value) {
      if (!value && m.when == When::Held) return;
    }
    // Only a flag marked True is skipped when false; a plain flag is written as false, since the
    // reader requires its key.
    if constexpr (std::is_same_v<M, bool>) {
      if (!value && m.when == When::True) return;
    }
    w.key(m.name);
    Wire<M>::write(w, value);
  }

  static bool read(json::Reader& r, T& v) {
    // Bridges the run-time field index from the reader to the compile-time member types: read_at()
    // compares the index with each constant in this sequence.
    constexpr auto kAll = std::make_index_sequence<kCount>{};
    // A variant is read from its fields only, while read_record() also takes the array form,
    // within the limits set in members().
    if (table.variant)
      return json::read_fields(r, members(), [&](std::size_t i) { return read_at(r, v, i, kAll); });
    return json::read_record(r, members(), [&](std::size_t i) { return read_at(r, v, i, kAll); });
  }

  template <std::size_t... Is>
  static bool read_at(json::Reader& r, T& v, std::size_t i, std::index_sequence<Is...>) {
    // Stays false when no index matches. Each matching branch yields true whatever the read
    // returned, so the search stops there and a failed read is reported through `ok` instead of
    // trying further members.
    bool ok = false;
    ((i == Is ? (ok = read_member(r, v, std::get<Is>(table.members)), true) : false) || ...);
    return ok;
  }

  template <class M>
  static bool read_member(json::Reader& r, T& v, const Member<T, M>& m) {
    return Wire<M>::read(r, v.*(m.ptr));
  }

  // A variant's data inline; a nested record by the name of its interface.
  static std::string ts(TsOut& out) {
    // Returned as text and not declared by name, so the caller has to place it inside a larger
    // type. The two-space indent fits that nesting.
    if (table.variant) return body(out, "  ");
    std::string name(table.name);
    // Covers both a record that is finished and one still being built further up the call chain.
    // The bare name is a valid reference in either case.
    if (out.declarations.contains(name)) return name;
    out.declarations[name];  // entered first, so that a record holding itself ends
    // body() may add the declarations of nested records to the same map while this text is being
    // built.
    out.declarations[name] = "export interface " + name + " " + body(out, "") + "\n";
    return name;
  }

  static std::string body(TsOut& out, std::string_view indent) {
    std::string text = "{\n";
    auto one = [&](const auto& m) {
      using M = std::remove_cvref_t<decltype(std::declval<const T&>().*(m.ptr))>;
      text += std::string(indent) + "  " + std::string(m.name);
      std::string type = Wire<M>::ts(out);
      // Left out rather than null: the member's own type without the null.
      constexpr std::string_view kNull = " | null";
      // Gives three outcomes for optional and flag members: a Held optional string is "name?:
      // string", an Always one is "name: string | null", and a True flag is "name?: boolean".
      const bool absent = m.when == When::True || (IsOptional<M>::value && m.when == When::Held);
      // Cuts only a null at the very end, the one the optional added, so the rest of a union is
      // kept.
      if (absent && type.ends_with(kNull)) type.resize(type.size() - kNull.size());
      text += (absent ? "?: " : ": ") + type + ";\n";
    };
    std::apply([&](const auto&... m) { (one(m), ...); }, table.members);
    return text + std::string(indent) + "}";
  }
};

}  // namespace qb::events::wire
