// Decoding the input payload of agent_send_message and the picture list of
// the message commands: both names of a field, the array forms, and the
// reader's own error texts for what is refused.

#include <gtest/gtest.h>

#include <string>

#include "agents/input/session_input.h"
#include "core/command/image_attachments.h"
#include "util/json/codec.h"

namespace qb::agents {
namespace {

// Reads straight from text, so an error can end with its line and column, unlike in the picture
// list test below, which starts from a parsed value.
Result<SendInputPayload> decode(std::string_view text) {
  return json::read<SendInputPayload>(text);
}

// Gives the refusal text of an input that must fail. If it decodes after all, the non-fatal EXPECT
// records the input and an empty string comes back, so the caller's comparison fails as well.
std::string error_of(std::string_view text) {
  auto decoded = decode(text);
  EXPECT_FALSE(decoded) << text;
  return decoded ? std::string() : decoded.error().message();
}

TEST(SessionInputPayload, DecodesEachKindWithItsDefaults) {
  auto text = decode(R"({"kind":"userText","text":"hi","unknownKey":{"x":1}})");
  ASSERT_TRUE(text) << text.error().message();
  const auto& user = std::get<UserTextInput>(text->kind);
  EXPECT_EQ(user.text, "hi");
  EXPECT_TRUE(user.images.empty());
  EXPECT_FALSE(user.recovery_agent_id || user.recovery_project_path || user.recovery_model ||
               user.recovery_project_id || user.recovery_resume_from_cli_session_id ||
               user.recovery_effort || user.recovery_plan_only);

  auto answer =
      decode(R"({"kind":"askUserAnswer","toolUseId":"t1","requestId":"r1","updatedInput":{}})");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_FALSE(std::get<AskUserAnswerInput>(answer->kind).auto_answer);

  // Null is a value here: updated_input is required but may be JSON null. In the permission
  // decision below, null means that the field is absent.
  auto null_answer = decode(
      R"({"kind":"askUserAnswer","tool_use_id":"t1","request_id":"r1","updated_input":null})");
  ASSERT_TRUE(null_answer);
  EXPECT_TRUE(std::get<AskUserAnswerInput>(null_answer->kind).updated_input.is_null());

  auto decision = decode(
      R"({"kind":"permissionDecision","tool_use_id":"t1","request_id":"r1","decision":"maybe","updatedInput":null})");
  ASSERT_TRUE(decision) << decision.error().message();
  const auto& d = std::get<PermissionDecisionInput>(decision->kind);
  EXPECT_EQ(d.decision, "maybe");  // the delivery refuses the word, not the reader
  EXPECT_FALSE(d.updated_input);
  EXPECT_FALSE(d.message);

  auto recovery =
      decode(R"({"kind":"userText","text":"go","images":[{"mediaType":"image/png","data":"AAAA"}],)"
             R"("recoveryAgentId":"gemini","recovery_project_path":"/p","recoveryProjectId":"p1",)"
             R"("recoveryPlanOnly":true})");
  ASSERT_TRUE(recovery) << recovery.error().message();
  const auto& r = std::get<UserTextInput>(recovery->kind);
  EXPECT_EQ(r.images, (std::vector<ImageAttachmentPayload>{{"image/png", "AAAA"}}));
  EXPECT_EQ(r.recovery_agent_id, "gemini");
  EXPECT_EQ(r.recovery_project_path, "/p");
  EXPECT_EQ(r.recovery_plan_only, true);
}

// Position replaces names in this form, and null fills the place of an absent optional field. A
// permission decision lists tool use id, request id, decision, updated input and message.
TEST(SessionInputPayload, TheArrayFormListsTheKindThenEveryField) {
  auto decision = decode(R"(["permissionDecision","t1","r1","deny",null,"no"])");
  ASSERT_TRUE(decision) << decision.error().message();
  EXPECT_EQ(std::get<PermissionDecisionInput>(decision->kind).message, "no");
  // A picture inside the array is itself a pair of media type and data. The seven nulls after the
  // list stand for the recovery fields.
  auto text =
      decode(R"(["userText","hi",[["image/gif","R0lG"]],null,null,null,null,null,null,null])");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(std::get<UserTextInput>(text->kind).images.front().media_type, "image/gif");

  // The kind is not counted: two elements were sent, so the length is 1. Column 17 is the closing
  // bracket, where the array proved too short.
  EXPECT_EQ(error_of(R"(["userText","hi"])"),
            "invalid length 1, expected struct UserText with 9 elements at line 1 column 17");
  EXPECT_EQ(error_of(R"(["askUserAnswer","t1","r1"])"),
            "invalid length 2, expected struct AskUserAnswer with 4 elements at line 1 column 27");
}

TEST(SessionInputPayload, RefusesWithTheReadersText) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // A field given under both its names is a duplicate even when the values agree, and the error
  // uses the snake case name whichever spelling was sent. A picture's mediaType has no second
  // name, so media_type does not fill it and the field is reported as missing.
  const Case cases[] = {
      {R"({"text":"hi"})", "missing field `kind`"},
      {R"({"kind":"userText","kind":"userText","text":"hi"})", "duplicate field `kind`"},
      {R"({"kind":"shout","text":"hi"})",
       "unknown variant `shout`, expected one of `userText`, `permissionDecision`, "
       "`askUserAnswer`"},
      {R"({"kind":"userText"})", "missing field `text`"},
      {R"({"kind":"permissionDecision","tool_use_id":"t1","toolUseId":"t1","request_id":"r1","decision":"deny"})",
       "duplicate field `tool_use_id`"},
      {R"({"kind":"userText","text":"a","recoveryModel":"m","recovery_model":"n"})",
       "duplicate field `recovery_model`"},
      {R"({"kind":"permissionDecision","toolUseId":"t1","decision":"deny"})",
       "missing field `request_id`"},
      {R"({"kind":"askUserAnswer","toolUseId":"t1","requestId":"r1"})",
       "missing field `updated_input`"},
      {R"({"kind":"userText","text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"askUserAnswer","toolUseId":"t","requestId":"r","updatedInput":{},"autoAnswer":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"kind":"userText","text":"a","images":[{"media_type":"image/png","data":"x"}]})",
       "missing field `mediaType`"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(c.json);
    // Compares the beginning only, because the reader adds the line and column after these texts.
    EXPECT_TRUE(error.starts_with(c.error)) << c.json << "\n" << error;
  }
}

TEST(ImageAttachmentArgument, ReadsBothFormsAndRefusesTheRest) {
  auto read = [](std::string_view text) {
    return read_image_attachments(json::parse(text).value());
  };
  auto empty = read("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // In the object form the order of keys is free and the extra name is ignored; the pair form must
  // put the media type first.
  auto both =
      read(R"([{"name":"a.png","data":"QQ==","mediaType":"image/png"},["image/jpeg","Qg=="]])");
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both,
            (std::vector<ImageAttachmentPayload>{{"image/png", "QQ=="}, {"image/jpeg", "Qg=="}}));

  struct Case {
    std::string_view json;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"mediaType":"image/png","data":"x"})", "invalid type: map, expected a sequence"},
      {R"([["image/png","x","y"]])",
       "invalid length 3, expected struct ImageAttachmentPayload with 2 elements"},
      {R"([null])", "invalid type: null, expected struct ImageAttachmentPayload"},
      {R"(["image/png"])",
       "invalid type: string \"image/png\", expected struct ImageAttachmentPayload"},
      {R"([{"data":"x"}])", "missing field `mediaType`"},
      {R"([{"mediaType":"image/png"}])", "missing field `data`"},
  };
  for (const auto& c : cases) {
    auto got = read(c.json);
    ASSERT_FALSE(got) << c.json;
    // The whole text is compared, since a value that is already parsed has no line or column to
    // add.
    EXPECT_EQ(got.error().message(), c.error) << c.json;
  }
  auto doc = json::parse_document(R"([{"mediaType":"image/png","data":"x","data":"y"}])");
  ASSERT_TRUE(doc);
  // The repeated keys travel beside the tree: data given twice is refused here because from_value
  // receives the document's duplicates as well as its root.
  auto twice = json::from_value<std::vector<ImageAttachmentPayload>>(doc->root, &doc->duplicates);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `data`");
}

}  // namespace
}  // namespace qb::agents
