/*
 * Checks the text protocol between the page and the shell as plain string functions, without a
 * window. Inbound text is the token followed directly by one JSON object, and a call comes out
 * only if both are right. Outbound messages are mostly compared as parsed JSON, so spacing and the
 * order of keys do not matter.
 */
#include "app/window/bridge_protocol.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

namespace qb::shell {
namespace {

namespace json = boost::json;

constexpr std::string_view kToken = "5f1c0ffee";

// No separator stands between the two parts: with this token of nine characters the body starts at
// the tenth, as in 5f1c0ffee{...}.
std::string signed_message(std::string_view body) {
  return fmt::format("{}{}", kToken, body);
}

TEST(BridgeProtocol, AcceptsOnlyWellFormedCallsCarryingTheToken) {
  const auto ok = parse_inbound(
      signed_message(R"({"kind":"invoke","id":7,"cmd":"echo","args":{"a":1}})"), kToken);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->id, 7u);
  EXPECT_EQ(ok->cmd, "echo");
  EXPECT_EQ(json::parse(ok->args_json), json::parse(R"({"a":1})"));
  EXPECT_EQ(
      parse_inbound(signed_message(R"({"kind":"invoke","id":1,"cmd":"x"})"), kToken)->args_json,
      "{}");

  // Whole messages as they would arrive. The wrong token has the right length and differs in its
  // last character alone, so a check of the length or of the first characters would let it pass.
  const std::string refused[] = {
      R"({"kind":"invoke","id":7,"cmd":"echo"})",  // no token
      "5f1c0ffeX"
      R"({"kind":"invoke","id":7,"cmd":"echo"})",                         // wrong token
      signed_message(R"({"kind":"invoke","id":-1,"cmd":"echo"})"),        // negative id
      signed_message(R"({"kind":"invoke","id":1.5,"cmd":"echo"})"),       // fractional id
      signed_message(R"({"kind":"invoke","id":1,"cmd":7})"),              // command not a text
      signed_message(R"({"kind":"invoke","id":1,"cmd":"x","args":[]})"),  // arguments not an object
      signed_message(R"({"kind":"event","id":1,"cmd":"x"})"),
      signed_message("not json"),
      signed_message(""),
  };
  for (const auto& message : refused) EXPECT_FALSE(parse_inbound(message, kToken)) << message;
  // An empty expected token is a prefix of every text, so without a rule of its own a bare call
  // would pass.
  EXPECT_FALSE(parse_inbound(R"({"kind":"invoke","id":7,"cmd":"echo"})", ""));
}

TEST(BridgeProtocol, OutboundMessagesAreJsonAndRefuseValuesThatAreNot) {
  EXPECT_EQ(json::parse(reply_to(3, R"({"x":[1,2]})")),
            json::parse(R"({"kind":"reply","id":3,"ok":true,"value":{"x":[1,2]}})"));
  // An answer that is not one JSON value never reaches the page as script.
  for (const auto* bad : {"{oops", R"(1); alert(1); (1)", ""})
    EXPECT_EQ(json::parse(reply_to(3, bad)),
              json::parse(R"({"kind":"reply","id":3,"ok":false,)"
                          R"("error":"The command gave an answer the page cannot read."})"))
        << bad;
  EXPECT_FALSE(qb::json::Checked::parse(R"(1); alert(1); (1)"));
  EXPECT_EQ(json::parse(reply_error(4, "Said \"no\".\n")),
            json::parse(R"({"kind":"reply","id":4,"ok":false,"error":"Said \"no\".\n"})"));
  // The page reads a refusal's code and sentence as members, the text stays whole.
  EXPECT_EQ(
      reply_refusal(5, "quillbark:engine-off: the engine is off", "engine-off",
                    "the engine is off"),
      R"({"kind":"reply","id":5,"ok":false,"error":"quillbark:engine-off: the engine is off",)"
      R"("code":"engine-off","sentence":"the engine is off"})");
  EXPECT_EQ(json::parse(channel_message(9, *qb::json::Checked::parse("42"))),
            json::parse(R"({"kind":"channel","channel":9,"message":42})"));
  EXPECT_EQ(json::parse(event_message("quillbark://a", qb::json::Checked::null())),
            json::parse(R"({"kind":"event","event":"quillbark://a","payload":null})"));
}

TEST(BridgeProtocol, PluginOperationNames) {
  const auto op = parse_plugin_op("plugin:window|start_dragging");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->plugin, "window");
  EXPECT_EQ(op->op, "start_dragging");
  // Both parts must be there and filled: a missing prefix, a missing bar and an empty side at
  // either end of the bar are refused.
  for (const auto bad :
       {"window|close", "plugin:window", "plugin:|close", "plugin:window|", "app_build_info"})
    EXPECT_FALSE(parse_plugin_op(bad)) << bad;
}

TEST(BridgeProtocol, TokensAreFreshAndLong) {
  const auto a = new_token();
  // Only length and difference can be checked, since the value changes from call to call.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, new_token());
}

}  // namespace
}  // namespace qb::shell
