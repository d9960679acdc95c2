/*
 * One recursive decoder and one schema builder interpret the generated tables, so no record needs
 * code of its own. decode_arguments enters at decode_record, which hands each field to
 * decode_value, and that comes back to decode_record for nested records; the Decoder passed along
 * holds the failure text once a step returns false. generated_schema walks the same tables through
 * add_record_body and add_type_keywords and gathers nested records in Defs. Record and type
 * numbers are used as table indexes without a range check.
 */
#include "core/mcp/tool_params.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "util/json/codec.h"

namespace qb::mcp {

namespace {

#include "core/mcp/tool_catalogue.inc"

using json::Decoder;

// The fields of a record lie side by side in kFields: a first_field of 4 with a field_count of 3
// means rows 4, 5 and 6.
std::span<const FieldRow> fields_of(int record) {
  const RecordRow& r = kRecords[record];
  return {kFields + r.first_field, static_cast<std::size_t>(r.field_count)};
}

std::string struct_text(int record) {
  return "struct " + std::string(kRecords[record].name);
}

// Declared ahead because decode_record and decode_value call each other. Both write `out` only on
// success, so a failed decode leaves it as it was.
bool decode_value(int type, const json::Value& v, json::Value& out, Decoder& d);

// A record from an object (by key) or an array (by position), written as an
// object in declaration order: filled fields, and null for empty fields that
// default to null.
bool decode_record(int record, const json::Value& v, json::Value& out, Decoder& d) {
  const auto fields = fields_of(record);
  std::vector<std::optional<json::Value>> slots(fields.size());
  // Fills slot i. Null for a field that is not required leaves the slot empty, as if the field
  // were absent; null for a required field goes on to decode_value, where the type decides: Any
  // keeps it, String refuses it.
  const auto take = [&](std::size_t i, const json::Value& value) {
    if (value.is_null() && fields[i].presence != FieldPresence::Required) return true;
    json::Value decoded;
    if (!decode_value(fields[i].type, value, decoded, d)) return false;
    slots[i] = std::move(decoded);
    return true;
  };

  if (v.is_object()) {
    // Keys in ascending byte order, so that the first failure reported does
    // not depend on how the client ordered its members.
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& kv : v.get_object()) members.push_back(&kv);
    std::ranges::sort(members, {}, [](const boost::json::key_value_pair* kv) { return kv->key(); });
    for (const boost::json::key_value_pair* kv : members) {
      // A key that matches no field is passed over without a failure, and its value is not looked
      // at.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != kv->key()) continue;
        if (!take(i, kv->value())) return false;
        break;
      }
    }
    // Checked only after the members that are present have decoded, so a wrong type is reported
    // ahead of a missing field. Among several missing fields the first in declaration order is
    // named.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!slots[i] && fields[i].presence == FieldPresence::Required)
        return d.missing_field(fields[i].name);
  } else if (v.is_array()) {
    const auto& items = v.get_array();
    // Too many elements are refused before any is decoded. Too few are accepted if the fields past
    // the end are not required: with three fields of which only the first is required, one element
    // is enough, none fails below and four fail here.
    if (items.size() > fields.size())
      return d.invalid_length(items.size(), "fewer elements in array");
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!take(i, items[i])) return false;
    // The text gives the record's full field count, not the number of required fields.
    for (std::size_t i = items.size(); i < fields.size(); ++i)
      if (fields[i].presence == FieldPresence::Required)
        return d.invalid_length(items.size(), struct_text(record) + " with " +
                                                  std::to_string(fields.size()) +
                                                  (fields.size() == 1 ? " element" : " elements"));
  } else {
    return d.invalid_type(v, struct_text(record));
  }

  json::Object written;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // An empty slot here belongs to a field that is not required, since both branches above have
    // returned for a required one.
    if (slots[i])
      written.emplace(fields[i].name, std::move(*slots[i]));
    else if (fields[i].presence == FieldPresence::DefaultNull)
      written.emplace(fields[i].name, nullptr);
  }
  out = std::move(written);
  return true;
}

template <class I>
bool decode_integer(const json::Value& v, json::Value& out, Decoder& d) {
  I n{};
  if (!json::Codec<I>::decode(v, n, d)) return false;
  out = n;
  return true;
}

bool decode_value(int type, const json::Value& v, json::Value& out, Decoder& d) {
  const TypeNode& t = kTypes[type];
  switch (t.kind) {
    case TypeKind::String:
      if (!v.is_string()) return d.invalid_type(v, "a string");
      out = v;
      return true;
    case TypeKind::Bool:
      if (!v.is_bool()) return d.invalid_type(v, "a boolean");
      out = v;
      return true;
    // Written again from the decoded double, so a number the codec reads as 3 is forwarded as a
    // double even if it arrived as an integer.
    case TypeKind::F64: {
      double x = 0;
      if (!json::Codec<double>::decode(v, x, d)) return false;
      out = x;
      return true;
    }
    case TypeKind::U32:
      return decode_integer<std::uint32_t>(v, out, d);
    case TypeKind::I32:
      return decode_integer<std::int32_t>(v, out, d);
    case TypeKind::I64:
      return decode_integer<std::int64_t>(v, out, d);
    case TypeKind::Any:
      out = v;
      return true;
    case TypeKind::List: {
      // Inside a list null is a value like any other, not an absent element.
      if (!v.is_array()) return d.invalid_type(v, "a sequence");
      json::Array items;
      for (const auto& item : v.get_array()) {
        json::Value decoded;
        if (!decode_value(t.inner, item, decoded, d)) return false;
        items.push_back(std::move(decoded));
      }
      out = std::move(items);
      return true;
    }
    // Values must be strings, so a null value is refused and not dropped as it would be for an
    // optional field. The sorting fixes which bad value is reported first and also gives the
    // forwarded map its key order.
    case TypeKind::Map: {
      if (!v.is_object()) return d.invalid_type(v, "a map");
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      std::ranges::sort(members, {},
                        [](const boost::json::key_value_pair* kv) { return kv->key(); });
      json::Object written;
      for (const boost::json::key_value_pair* kv : members) {
        if (!kv->value().is_string()) return d.invalid_type(kv->value(), "a string");
        written.emplace(kv->key(), kv->value());
      }
      out = std::move(written);
      return true;
    }
    case TypeKind::Record:
      return decode_record(t.inner, v, out, d);
  }
  // Reached only if `kind` holds none of the declared enumerators, as each case above returns.
  return d.invalid_type(v, "a value");
}

// decode_record accepts null for fields that are not required, so their schema has to admit it:
// "string" becomes ["string", "null"].
json::Value nullable(std::string_view type, bool optional) {
  if (!optional) return json::Value(type);
  return json::Array{json::Value(type), json::Value("null")};
}

// The reference is spelled with the record's name, so generated_schema must enter the definition
// under that same name for it to resolve.
json::Value ref_to(int record) {
  return json::Object{{"$ref", "#/$defs/" + std::string(kRecords[record].name)}};
}

// Records met while a schema is built, in the order first met.
struct Defs {
  std::vector<int> order;
  // A record met again keeps its first place. This also ends the work for records that nest
  // themselves or each other, because the second meeting adds nothing to the list generated_schema
  // works through.
  void note(int record) {
    if (std::ranges::find(order, record) == order.end()) order.push_back(record);
  }
};

void add_type_keywords(int type, bool optional, json::Object& s, Defs& defs);

// The schema of a list's element. It is never marked optional, because decode_value does not treat
// null inside a list as absence.
json::Value item_schema(int type, Defs& defs) {
  json::Object s;
  if (kTypes[type].kind == TypeKind::Record) {
    defs.note(kTypes[type].inner);
    return ref_to(kTypes[type].inner);
  }
  add_type_keywords(type, false, s, defs);
  return s;
}

// Adds to the caller's object so that the keywords follow a description already there and a
// default can follow them. `optional` makes no difference for Any, whose type list already holds
// null.
void add_type_keywords(int type, bool optional, json::Object& s, Defs& defs) {
  const TypeNode& t = kTypes[type];
  switch (t.kind) {
    case TypeKind::String:
      s["type"] = nullable("string", optional);
      break;
    case TypeKind::Bool:
      s["type"] = nullable("boolean", optional);
      break;
    case TypeKind::F64:
      s["type"] = nullable("number", optional);
      s["format"] = "double";
      break;
    case TypeKind::U32:
      s["type"] = nullable("integer", optional);
      s["format"] = "uint32";
      // Validators often treat `format` as a mere annotation, so the lower bound is stated as a
      // keyword they check.
      s["minimum"] = 0;
      break;
    case TypeKind::I32:
      s["type"] = nullable("integer", optional);
      s["format"] = "int32";
      break;
    case TypeKind::I64:
      s["type"] = nullable("integer", optional);
      s["format"] = "int64";
      break;
    case TypeKind::Any:
      // A concrete schema rather than the boolean `true`: a client that meets
      // a boolean subschema on a required property rejects the whole list.
      s["type"] = json::Array{"object", "array", "string", "number", "boolean", "null"};
      break;
    case TypeKind::List:
      s["type"] = nullable("array", optional);
      s["items"] = item_schema(t.inner, defs);
      break;
    case TypeKind::Map:
      s["type"] = nullable("object", optional);
      s["additionalProperties"] = json::Object{{"type", "string"}};
      break;
    // Putting "null" in `type` beside a `$ref` would not admit null, since both keywords would
    // have to hold. An optional record is therefore a choice between the reference and null.
    case TypeKind::Record:
      defs.note(t.inner);
      if (optional)
        s["anyOf"] = json::Array{ref_to(t.inner), json::Object{{"type", "null"}}};
      else
        s["$ref"] = "#/$defs/" + std::string(kRecords[t.inner].name);
      break;
  }
}

// `description`, `type`, `properties` and `required` of a record.
void add_record_body(int record, json::Object& s, Defs& defs) {
  if (!kRecords[record].description.empty()) s["description"] = kRecords[record].description;
  s["type"] = "object";
  json::Object properties;
  json::Array required;
  for (const FieldRow& f : fields_of(record)) {
    json::Object p;
    if (!f.description.empty()) p["description"] = f.description;
    // Both kinds of field that may be absent accept null, but only DefaultNull states a default,
    // matching decode_record, which writes null for it and leaves an Optional field out.
    add_type_keywords(f.type, f.presence != FieldPresence::Required, p, defs);
    if (f.presence == FieldPresence::DefaultNull) p["default"] = nullptr;
    properties.emplace(f.name, std::move(p));
    if (f.presence == FieldPresence::Required) required.emplace_back(f.name);
  }
  // Empty sets are left out, so a record without fields is described as a plain object with
  // neither key.
  if (!properties.empty()) s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = std::move(required);
}

}  // namespace

std::span<const ToolRow> tool_rows() {
  return kTools;
}
std::span<const RecordRow> record_rows() {
  return kRecords;
}

// A linear search that gives -1 for an unknown name.
int record_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRecords); ++i)
    if (kRecords[i].name == name) return static_cast<int>(i);
  return -1;
}

std::expected<json::Object, std::string> decode_arguments(int record,
                                                          const json::Value* arguments) {
  // A record without fields forwards {} whatever the agent sent.
  if (kRecords[record].field_count == 0) return json::Object{};
  // Absent and null arguments count as an empty object: a record with only optional fields then
  // accepts the call, while one with a required field fails with the missing-field text.
  static const json::Value kEmpty = json::Object{};
  const json::Value& value = arguments && !arguments->is_null() ? *arguments : kEmpty;
  Decoder d;
  json::Value out;
  if (!decode_record(record, value, out, d)) return std::unexpected(d.failure().message);
  return std::move(out.get_object());
}

json::Object generated_schema(int record) {
  Defs defs;
  json::Object body;
  add_record_body(record, body, defs);

  json::Object s;
  s["$schema"] = kSchemaDraft;
  s["title"] = kRecords[record].name;
  for (auto& member : body) s.emplace(member.key(), std::move(member.value()));
  // Nested records may nest others: their definitions join as they are met.
  json::Object definitions;
  // The size is read anew on each pass because add_record_body may append to the list, and an
  // index survives that growth where an iterator might not. If the root nests B and B nests C, the
  // order starts as [B], becomes [B, C] while B is built, and the loop goes on to C.
  for (std::size_t i = 0; i < defs.order.size(); ++i) {
    json::Object def;
    add_record_body(defs.order[i], def, defs);
    definitions.emplace(kRecords[defs.order[i]].name, std::move(def));
  }
  if (!definitions.empty()) s["$defs"] = std::move(definitions);
  return s;
}

}  // namespace qb::mcp
