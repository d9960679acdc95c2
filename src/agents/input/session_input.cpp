/*
 * Decodes one session input from JSON in two steps: the tag picks the kind, then a table of field
 * specs for that kind drives one shared loop. Each spec ties a field's names to a decoder that
 * writes straight into a local struct. That struct moves into the caller's payload only once its
 * whole decode has succeeded, so a failed decode leaves the payload as it was. The object and the
 * array form share the tables, which makes the order of the specs part of the array format.
 */
#include "agents/input/session_input.h"

#include <array>
#include <functional>
#include <span>

namespace qb::json {

namespace {

using agents::AskUserAnswerInput;
using agents::PermissionDecisionInput;
using agents::SendInputPayload;
using agents::UserTextInput;

// The decoder picks a kind by its index here, so the order must match its branches.
constexpr std::array<std::string_view, 3> kKinds = {"userText", "permissionDecision",
                                                    "askUserAnswer"};

struct FieldSpec {
  std::string_view name;
  std::string_view alias;  // empty: none
  bool required;
  // Built by into() around a reference to the target field, so a spec must not outlive the struct
  // it fills.
  std::function<bool(const Value&, Decoder&)> read;
};

template <class T>
std::function<bool(const Value&, Decoder&)> into(T& target) {
  return [&target](const Value& v, Decoder& d) { return Codec<T>::decode(v, target, d); };
}

// The fields of one kind, from the object (the "kind" member skipped) or from
// the array after its first element.
bool decode_fields(const Value& v, std::span<const FieldSpec> specs, std::string_view record,
                   Decoder& d) {
  if (v.is_array()) {
    const auto& items = v.get_array();
    // The caller has already refused an empty array, so this cannot wrap below zero. The kind at
    // index 0 is not counted.
    const std::size_t given = items.size() - 1;
    // The array form has no optional fields: a permission decision needs its kind and five more
    // elements, even where the object form could leave some out.
    if (given < specs.size())
      return d.invalid_length(given, "struct " + std::string(record) + " with " +
                                         std::to_string(specs.size()) + " elements");
    if (given > specs.size()) return d.invalid_length(given, "fewer elements in array");
    for (std::size_t i = 0; i < specs.size(); ++i) {
      auto scope = d.enter(i + 1);
      if (!specs[i].read(items[i + 1], d)) return false;
    }
    return true;
  }
  std::vector<bool> seen(specs.size(), false);
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    std::size_t i = 0;
    while (i < specs.size() && specs[i].name != key &&
           (specs[i].alias.empty() || specs[i].alias != key))
      ++i;
    // Unknown keys are skipped without an error, and "kind" itself passes this way.
    if (i == specs.size()) continue;
    // The seen flag catches one field given under both its names, such as tool_use_id and then
    // toolUseId. The error carries the snake_case name whichever was used.
    if (seen[i] || d.repeated(key)) return d.duplicate_field(specs[i].name);
    auto scope = d.enter(key);
    if (!specs[i].read(kv.value(), d)) return false;
    seen[i] = true;
  }
  // Runs after the whole object is read, so a bad value is reported before an absent field. An
  // absent optional field keeps the default of its struct.
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (!seen[i] && specs[i].required) return d.missing_field(specs[i].name);
  return true;
}

bool decode_user_text(const Value& v, UserTextInput& out, Decoder& d) {
  const std::array<FieldSpec, 9> specs = {{
      {"text", "", true, into(out.text)},
      {"images", "", false, into(out.images)},
      {"recovery_agent_id", "recoveryAgentId", false, into(out.recovery_agent_id)},
      {"recovery_project_path", "recoveryProjectPath", false, into(out.recovery_project_path)},
      {"recovery_model", "recoveryModel", false, into(out.recovery_model)},
      {"recovery_project_id", "recoveryProjectId", false, into(out.recovery_project_id)},
      {"recovery_resume_from_cli_session_id", "recoveryResumeFromCliSessionId", false,
       into(out.recovery_resume_from_cli_session_id)},
      {"recovery_effort", "recoveryEffort", false, into(out.recovery_effort)},
      {"recovery_plan_only", "recoveryPlanOnly", false, into(out.recovery_plan_only)},
  }};
  return decode_fields(v, specs, "UserText", d);
}

bool decode_decision(const Value& v, PermissionDecisionInput& out, Decoder& d) {
  const std::array<FieldSpec, 5> specs = {{
      {"tool_use_id", "toolUseId", true, into(out.tool_use_id)},
      {"request_id", "requestId", true, into(out.request_id)},
      {"decision", "", true, into(out.decision)},
      {"updated_input", "updatedInput", false, into(out.updated_input)},
      {"message", "", false, into(out.message)},
  }};
  return decode_fields(v, specs, "PermissionDecision", d);
}

// Here updated_input is required, while a permission decision may omit it.
bool decode_answer(const Value& v, AskUserAnswerInput& out, Decoder& d) {
  const std::array<FieldSpec, 4> specs = {{
      {"tool_use_id", "toolUseId", true, into(out.tool_use_id)},
      {"request_id", "requestId", true, into(out.request_id)},
      {"updated_input", "updatedInput", true, into(out.updated_input)},
      {"auto_answer", "autoAnswer", false, into(out.auto_answer)},
  }};
  return decode_fields(v, specs, "AskUserAnswer", d);
}

}  // namespace

bool Codec<SendInputPayload>::decode(const Value& v, SendInputPayload& out, Decoder& d) {
  const Value* tag = nullptr;
  if (v.is_array()) {
    const auto& items = v.get_array();
    if (items.empty()) return d.invalid_length(0, "tag `kind`");
    tag = &items[0];
  } else if (v.is_object()) {
    const auto& object = v.get_object();
    // The tag may stand anywhere in the object, since it is looked up by name before the fields
    // are read.
    tag = object.if_contains("kind");
    if (tag == nullptr) return d.missing_field("kind");
    if (d.repeated("kind")) return d.duplicate_field("kind");
  } else {
    return d.invalid_type(v, expecting());
  }
  if (!tag->is_string()) return d.invalid_type(*tag, "variant identifier");
  // A view into v, which outlives it here, so nothing is copied to compare the kind.
  const std::string_view kind(tag->get_string().data(), tag->get_string().size());
  if (kind == kKinds[0]) {
    UserTextInput text;
    if (!decode_user_text(v, text, d)) return false;
    out.kind = std::move(text);
    return true;
  }
  if (kind == kKinds[1]) {
    PermissionDecisionInput decision;
    if (!decode_decision(v, decision, d)) return false;
    out.kind = std::move(decision);
    return true;
  }
  if (kind == kKinds[2]) {
    AskUserAnswerInput answer;
    if (!decode_answer(v, answer, d)) return false;
    out.kind = std::move(answer);
    return true;
  }
  return d.unknown_variant(kind, kKinds.data(), kKinds.size());
}

}  // namespace qb::json
