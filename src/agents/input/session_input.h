#pragma once
// The one record that carries input into a live agent session: a typed
// message (with pictures), a decision on a permission prompt, or an answer to
// an agent's question. Tagged by "kind"; most fields take a snake_case and a
// camelCase name, and the array form lists the kind and then every field.
//
//   {"kind":"userText","text":"hi"}
//   {"kind":"permissionDecision","toolUseId":"t1","requestId":"r1","decision":"deny"}
//   {"kind":"askUserAnswer","toolUseId":"t1","requestId":"r1","updatedInput":{...}}

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/command/image_attachments.h"
#include "util/json/codec.h"

namespace qb::agents {

struct UserTextInput {
  std::string text;
  std::vector<ImageAttachmentPayload> images;
  std::optional<std::string> recovery_agent_id;
  std::optional<std::string> recovery_project_path;
  std::optional<std::string> recovery_model;
  std::optional<std::string> recovery_project_id;
  std::optional<std::string> recovery_resume_from_cli_session_id;
  std::optional<std::string> recovery_effort;
  std::optional<bool> recovery_plan_only;
};

struct PermissionDecisionInput {
  std::string tool_use_id;
  std::string request_id;
  std::string decision;
  // null is the same as absent.
  std::optional<json::Value> updated_input;
  std::optional<std::string> message;
};

struct AskUserAnswerInput {
  std::string tool_use_id;
  std::string request_id;
  // Present, also when it is JSON null.
  json::Value updated_input;
  bool auto_answer = false;
};

struct SendInputPayload {
  std::variant<UserTextInput, PermissionDecisionInput, AskUserAnswerInput> kind;
};

}  // namespace qb::agents

namespace qb::json {

template <>
struct Codec<agents::SendInputPayload> {
  static bool decode(const Value& v, agents::SendInputPayload& out, Decoder& d);
  static std::string_view expecting() { return "internally tagged enum SendInputPayload"; }
};

}  // namespace qb::json
