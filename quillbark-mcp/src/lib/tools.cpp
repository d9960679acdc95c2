/*
 * Builds the fixed table of tools the server offers and decodes the arguments of a call to one of
 * them. Schemas are first generated with a title and description at the root, then go through
 * published, which has publish_schema check and trim them and ends the process if the check fails.
 * build_catalogue joins the results with names, descriptions and decode functions, and
 * tool_catalogue runs it once, on first use. The keys of record_decision are written out by hand
 * in the field mapping, the schema and the decoder, so a new field has to be added in all three.
 */
#include "lib/tools.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "util/json/json.h"

namespace qb::mcp {

namespace {

// The optionals let the decoder tell a value that was not given from an empty one: the first is
// forwarded as null, the second as an empty string or list.
struct RecordDecisionParams {
  std::optional<std::string> summary;
  std::optional<std::string> detail;
  std::optional<std::string> impact;
  std::optional<std::vector<std::string>> refs;
};
QB_JSON_RECORD(RecordDecisionParams, field("summary", &RecordDecisionParams::summary),
               field("detail", &RecordDecisionParams::detail),
               field("impact", &RecordDecisionParams::impact),
               field("refs", &RecordDecisionParams::refs))

constexpr std::string_view kPingRecordDescription =
    "`quillbark.ping` takes no arguments \xE2\x80\x94 it is the no-op Safe keystone proof.";

// Ends up as the root `description` of the generated schema, which publish_schema removes. Text
// that must reach the agent belongs in the tool's own description in build_catalogue.
constexpr std::string_view kGitSyncRecordDescription =
    "Phase 284 / Plan 284-12 (D-43, D-44) -- params for `git_pull` and `git_push`.\n\nDELIBERATELY "
    "NO FIELDS. The app resolves the project from the session's bearer\nbinding, the branch is the "
    "project's current branch, the remote is the project's\norigin after the GitHub-only URL "
    "check, "
    "and the credential is Quillbark's own\nGitHub connection. An agent cannot name a remote, a "
    "URL, a branch or a token.";

constexpr std::string_view kRecordDecisionDescription =
    "Phase 247 / Plan 247-01 (RECORD-01, D-01, D-02) -- params for\n`record_decision`.\n\nSafe "
    "tier: this tool stores the turn's work record in the project's\nshared memory (`.quillbark/`) "
    "and answers with either an inline signal or\na short opaque reference id to echo back in the "
    "`quillbark_decision:`\nmarker's `detail_ref` field. It grants no new permission and never "
    "widens\nwhat the caller may do; no credential or token is involved, so do not ask\nfor or "
    "pass "
    "one. It does NOT ask for reasoning, thinking, or a chain of\nthought -- the work record only.";

constexpr std::string_view kInvokeResultDescription =
    "The structured result the app's loopback `/invoke` returns and the sidecar\nhands back to the "
    "CLI verbatim. Intentionally carries NO secret-shaped field\n"
    "(`key|secret|token|password|bearer|jwt`) \xE2\x80\x94 see PUB-09 lint + the smoke test.";

// Unlike the record descriptions, this one sits on a property below the root, so it survives
// publishing and is part of the output schema.
constexpr std::string_view kResultFieldDescription =
    "The handler's answer, or an error object when `ok` is false.\n\nThe schema lists every JSON "
    "type instead of the boolean schema `true`:\nClaude's MCP client rejects an output schema that "
    "holds a boolean\nsubschema on a required property, retries `tools/list` silently and\nleaves "
    "the server pending with none of the tools registered. A concrete\nschema that admits any JSON "
    "value avoids that.";

// Gives the two-element form of `type`: for "string" the result is ["string","null"].
json::Value nullable(std::string_view type) {
  return json::Array{json::Value(type), json::Value("null")};
}

// The order of these assignments is the order of the published keys, since publish_schema copies
// members in sequence. A record without fields uses this root as it is and publishes just
// `$schema` and `type`.
json::Object record_root(std::string_view title, std::string_view description) {
  json::Object root;
  root["$schema"] = kSchemaDraft;
  root["title"] = title;
  root["description"] = description;
  root["type"] = "object";
  return root;
}

json::Object text_or_null_with_default(std::string_view description) {
  json::Object p;
  p["description"] = description;
  p["type"] = nullable("string");
  p["default"] = nullptr;
  return p;
}

// Sets no `required` list, so a call may leave out any of the properties; the decoder accordingly
// fills the gaps with null.
json::Value record_decision_schema() {
  json::Object root = record_root("RecordDecisionParams", kRecordDecisionDescription);
  json::Object props;
  props["summary"] =
      text_or_null_with_default("A short one-line summary of the decision. Wire key: `summary`.");
  props["detail"] =
      text_or_null_with_default("The full record: what was decided and why. Wire key: `detail`.");
  props["impact"] = text_or_null_with_default(
      "Optional: what this decision changes or affects. Wire key: `impact`.");
  json::Object refs;
  refs["description"] =
      "Optional: file paths, ADR ids, or other references this decision\ntouches. Wire key: "
      "`refs`.";
  refs["type"] = nullable("array");
  // `items` applies to array elements alone, so a null `refs` still validates, while a null inside
  // the list does not.
  refs["items"] = json::Object{{"type", "string"}};
  refs["default"] = nullptr;
  props["refs"] = std::move(refs);
  root["properties"] = std::move(props);
  return root;
}

json::Value invoke_result_schema() {
  json::Object root = record_root("InvokeResult", kInvokeResultDescription);
  json::Object props;
  props["ok"] = json::Object{{"type", "boolean"}};
  json::Object result;
  result["description"] = kResultFieldDescription;
  // "integer" needs no entry of its own, because "number" covers integers in JSON Schema.
  result["type"] = json::Array{"object", "array", "string", "number", "boolean", "null"};
  props["result"] = std::move(result);
  root["properties"] = std::move(props);
  // `result` is required for failures too, as it then carries the error object.
  root["required"] = json::Array{"ok", "result"};
  return root;
}

// `which` serves the error text only. The result is const and shared, so several tools can point
// at one schema object without copying it.
std::shared_ptr<const json::Object> published(const json::Value& generated,
                                              std::string_view which) {
  auto schema = publish_schema(generated, which);
  if (!schema) {
    // A defect of the catalogue itself, never of input.
    std::fprintf(stderr, "Error: %s\n", schema.error().c_str());
    std::abort();
  }
  return std::make_shared<const json::Object>(std::move(*schema));
}

// Records without fields forward {} whatever the agent sent.
std::expected<json::Object, std::string> decode_keyless(const json::Value*) {
  return json::Object{};
}

// Builds the forwarded object afresh from the decoded record, so nothing but the four known keys
// can appear in it, and all four are present every time. A record with only `summary` set to "x"
// gives {"summary":"x","detail":null,"impact":null,"refs":null}. A value that does not decode
// comes back as the decoder's message.
std::expected<json::Object, std::string> decode_record_decision(const json::Value* arguments) {
  static const json::Value kEmpty = json::Object{};
  // A call without arguments and one with a JSON null are both decoded as {}. Both branches are
  // const lvalues of the same type, so the reference binds to the caller's value or to the static
  // one without a copy.
  const json::Value& value = arguments && !arguments->is_null() ? *arguments : kEmpty;
  auto decoded = json::from_value<RecordDecisionParams>(value);
  if (!decoded) return std::unexpected(decoded.error().message());
  json::Object args;
  const auto text = [](const std::optional<std::string>& v) -> json::Value {
    return v ? json::Value(*v) : json::Value(nullptr);
  };
  args["summary"] = text(decoded->summary);
  args["detail"] = text(decoded->detail);
  args["impact"] = text(decoded->impact);
  if (decoded->refs) {
    json::Array refs;
    for (const auto& r : *decoded->refs) refs.emplace_back(r);
    args["refs"] = std::move(refs);
  } else {
    args["refs"] = nullptr;
  }
  return args;
}

// The order of the entries is the routing order callers rely on. All tools share one output
// schema, and the two git tools also share their input schema. Names and descriptions are views,
// so they must keep pointing at literals or other storage that outlives the table.
std::vector<ToolDef> build_catalogue() {
  const auto output = published(invoke_result_schema(), "outputSchema");
  const auto ping = published(record_root("PingParams", kPingRecordDescription), "inputSchema");
  const auto git_sync =
      published(record_root("GitSyncParams", kGitSyncRecordDescription), "inputSchema");
  const auto record_decision = published(record_decision_schema(), "inputSchema");
  return {
      {"ping",
       "Check that Quillbark is reachable for this folder; returns the Quillbark app version and a "
       "pong. Call it first when the user asks whether the Quillbark tools work, or before other "
       "quillbark tools when you are not sure that the app is running. It is read-only, has no "
       "side effects and runs without a prompt.",
       ping, output, decode_keyless},
      {"record_decision",
       "Record the work of this turn as a decision in the project's shared memory: a one-line "
       "summary, the full record of what was decided and why, what it affects and the references "
       "it touches. Call it when you have decided something other roles need to know. It answers "
       "with an inline signal or a short reference id to echo back in your `quillbark_decision:` "
       "marker; it runs without a prompt.",
       record_decision, output, decode_record_decision},
      {"git_pull",
       "Pull the project's current branch from its GitHub origin with Quillbark's own GitHub "
       "connection. You cannot name a remote, URL, branch or token; Quillbark may ask the user "
       "first, so wait for the result.",
       git_sync, output, decode_keyless},
      {"git_push",
       "Push the project's current branch to its GitHub origin with Quillbark's own GitHub "
       "connection. You cannot name a remote, URL, branch or token; Quillbark may ask the user "
       "first, so wait for the result.",
       git_sync, output, decode_keyless},
  };
}

}  // namespace

// Works on a copy and leaves `generated` untouched. The checks build on each other: the value must
// be an object before `type` can be looked up, and `type` must be a string before it can be
// compared. A root with `$schema`, `title`, `description`, `type` and `properties` comes out as
// `$schema`, `type` and `properties`.
std::expected<json::Object, std::string> publish_schema(const json::Value& generated,
                                                        std::string_view which) {
  if (!generated.is_object())
    return std::unexpected(
        "Schema serialization produced non-object value: expected JSON object but got " +
        json::to_text(generated));
  json::Object schema = generated.get_object();
  const auto* type = schema.if_contains("type");
  if (type == nullptr)
    return std::unexpected("Schema is missing 'type' field. MCP specification requires " +
                           std::string(which) + " to have root type 'object'.");
  // Only the plain string form passes: a root `type` of ["object","null"] stops here, although it
  // admits objects.
  if (!type->is_string())
    return std::unexpected("Schema 'type' field has unexpected format: " + json::to_text(*type));
  if (type->get_string() != "object")
    return std::unexpected("MCP specification requires tool " + std::string(which) +
                           " to have root type 'object', but found '" +
                           std::string(type->get_string()) + "'.");
  // Rebuilt rather than erased from: erasing moves the last member into the
  // gap, and the published key order should stay as generated.
  json::Object published;
  // Looks at root members only, so the descriptions of single properties stay in the schema.
  for (const auto& member : schema)
    if (member.key() != "title" && member.key() != "description")
      published.emplace(member.key(), member.value());
  return published;
}

// Initialisation of the local static is thread-safe, and the vector is not changed afterwards, so
// the span stays valid while the program runs. A schema that fails its check aborts the process on
// the first call here.
std::span<const ToolDef> tool_catalogue() {
  static const std::vector<ToolDef> catalogue = build_catalogue();
  return catalogue;
}

}  // namespace qb::mcp
