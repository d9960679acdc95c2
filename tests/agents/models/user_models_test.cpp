/*
 * Runs the persist, list and remove commands for user model slugs through a command table, then
 * compares the JSON answers and the exact text of the slug file. The fixture points
 * QUILLBARK_USER_MODELS_PATH at a file in a temporary folder, so a command's effect can be read
 * back from disk and an edit by hand shows in the next listing. The last test unsets that
 * variable, and there the slugs come from a cache that outlives a single call. Because that state
 * is shared by the whole process, both the fixture and the last test clear it.
 */
#include "agents/models/user_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents/models/model_fit.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/json.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

std::string slurp_user_models(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put_user_models(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

class UserModelsTest : public ::testing::Test {
 protected:
  UserModelsTest() { commands::register_agents_commands(table_); }
  ~UserModelsTest() override { clear_user_models_cache(); }

  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args);
  }

  // Members are built in this order: file_ needs dir_, and path_ needs file_. The "nested" folder
  // is not created here, so the first persist has to create it.
  test::TempDir dir_;
  std::filesystem::path file_ = dir_ / "nested" / "user-models.json";
  test::ScopedEnv path_{"QUILLBARK_USER_MODELS_PATH", file_.string()};
  rt::Runtime rt_{2};
  cmd::CommandTable table_;
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
};

TEST_F(UserModelsTest, PersistListAndRemoveKeepTheFileInStep) {
  // The blanks around the slug are trimmed before it is stored, so "  my/m-1 " is saved as
  // "my/m-1".
  auto added = call("persist_user_model_slug", R"({"providerId":"openrouter","slug":"  my/m-1 "})");
  ASSERT_TRUE(added.ok) << added.json;
  EXPECT_EQ(added.json, "null");
  EXPECT_EQ(slurp_user_models(file_), R"({"openrouter":["my/m-1"]})");
  // Again: one entry, and the file is still rewritten.
  put_user_models(file_, R"({"openrouter":["my/m-1"], "glm":["g"]})");
  ASSERT_TRUE(call("persist_user_model_slug", R"({"providerId":"openrouter","slug":"my/m-1"})").ok);
  // The blank after the comma is gone and "glm" now precedes "openrouter", which shows a rewrite
  // although the slug was already present.
  EXPECT_EQ(slurp_user_models(file_), R"({"glm":["g"],"openrouter":["my/m-1"]})");
  ASSERT_TRUE(call("persist_user_model_slug", R"({"providerId":"openrouter","slug":"b"})").ok);
  // Slugs keep the order in which they were added; "b" is not sorted ahead of "my/m-1".
  EXPECT_EQ(call("list_user_model_slugs", R"({"providerId":"openrouter"})").json,
            R"(["my/m-1","b"])");
  // A slug counts only for the provider it was saved under, so "b" is refused for glm.
  // "openai/gpt-5.1" is allowed without being in the file.
  EXPECT_TRUE(model_allowed_for_provider("openrouter", "b"));
  EXPECT_TRUE(model_allowed_for_provider("openrouter", "openai/gpt-5.1"));
  EXPECT_FALSE(model_allowed_for_provider("glm", "b"));
  // The saved slug fits only when both halves of the seat match: dropping the provider or changing
  // the first half to "codex" refuses it.
  EXPECT_TRUE(model_fits_seat({"openai-compat", "openrouter"}, "b"));
  EXPECT_FALSE(model_fits_seat({"openai-compat", std::nullopt}, "b"));
  EXPECT_FALSE(model_fits_seat({"codex", "openrouter"}, "b"));

  // Removing the last slug removes the provider's member.
  ASSERT_TRUE(call("remove_user_model_slug", R"({"providerId":"glm","slug":" g"})").ok);
  EXPECT_EQ(slurp_user_models(file_), R"({"openrouter":["my/m-1","b"]})");
  std::filesystem::remove(file_);
  // Removing from a missing file succeeds and writes an empty object.
  ASSERT_TRUE(call("remove_user_model_slug", R"({"providerId":"glm","slug":"g"})").ok);
  EXPECT_EQ(slurp_user_models(file_), "{}");
  // With the variable set, a change by hand is seen at once.
  put_user_models(file_, R"({"glm":["hand"]})");
  EXPECT_EQ(call("list_user_model_slugs", R"({"providerId":"glm"})").json, R"(["hand"])");
}

TEST_F(UserModelsTest, ChecksRefuseBeforeAnythingIsTouched) {
  // The provider is checked before the slug: "nobody" with an empty slug reports the provider.
  struct Case {
    std::string provider;
    std::string slug;
    std::string error;
  } cases[] = {
      {"nobody", "x", "invalid provider_id: must be a catalog providerId"},
      {"nobody", "", "invalid provider_id: must be a catalog providerId"},
      {"glm", " \t ", "invalid slug: must not be empty"},
      {"glm", std::string(201, 'a'), "invalid slug: must be at most 200 characters"},
      {"glm", "a\nb", "invalid slug: must not contain newlines"},
      {"glm", "a\rb", "invalid slug: must not contain newlines"},
  };
  // A euro sign takes three bytes in UTF-8, so 70 of them make 210 bytes and pass the limit of
  // 200, which counts bytes.
  std::string seventy_euro_signs;
  for (int i = 0; i < 70; ++i) seventy_euro_signs += "\u20ac";
  for (const Case& c : cases) {
    for (auto command : {"persist_user_model_slug", "remove_user_model_slug"}) {
      // Serializing the arguments escapes the tab and line ends, so the slug check sees them
      // instead of the JSON parser refusing them.
      auto a = call(command,
                    json::to_string(json::Object{{"providerId", c.provider}, {"slug", c.slug}}));
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.json, "\"" + c.error + "\"") << command << " " << c.slug;
    }
  }
  EXPECT_EQ(call("list_user_model_slugs", R"({"providerId":"nobody"})").json,
            "\"invalid provider_id: must be a catalog providerId\"");
  // Not one of the refused persist or remove calls may create the file.
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_EQ(check_user_model_slug(seventy_euro_signs).error().message(),
            "invalid slug: must be at most 200 characters");
  EXPECT_EQ(check_user_model_slug(std::string(200, 'a')).value(), std::string(200, 'a'));
  // A line end that trimming would remove still refuses.
  EXPECT_EQ(check_user_model_slug("a\n").error().message(),
            "invalid slug: must not contain newlines");
}

TEST_F(UserModelsTest, AnUnreadableFileListsNothingAndIsKeptAsideBeforeAChange) {
  std::filesystem::create_directories(file_.parent_path());
  // One bad part makes the whole file unreadable: ["a",1] does not yield "a", and text after a
  // complete object spoils that object too.
  for (std::string_view text : {R"({"glm":7})", R"({"glm":["a",1]})", "[]", R"({"glm":["a"]} x)"}) {
    put_user_models(file_, text);
    EXPECT_EQ(call("list_user_model_slugs", R"({"providerId":"glm"})").json, "[]") << text;
  }
  put_user_models(file_, R"({"glm":7,"openrouter":["keep"]})");
  ASSERT_TRUE(call("persist_user_model_slug", R"({"providerId":"glm","slug":"n"})").ok);
  // "keep" is not carried over, since the new file starts from nothing; the old text survives only
  // in the file set aside.
  EXPECT_EQ(slurp_user_models(file_), R"({"glm":["n"]})");
  auto aside = file_;
  aside += std::string(kUnreadableUserModelsSuffix);
  EXPECT_EQ(slurp_user_models(aside), R"({"glm":7,"openrouter":["keep"]})");
}

TEST(UserModelsCache, WithoutTheVariableTheFileIsReadOncePerChange) {
  test::TempDir data;
  test::ScopedEnv no_path("QUILLBARK_USER_MODELS_PATH", std::nullopt);
  test::ScopedEnv local("QUILLBARK_LOCAL_DATA_OVERRIDE", data.path().string());
  clear_user_models_cache();
  rt::Runtime rt{2};
  auto file = user_models_path().value();
  ASSERT_EQ(file.filename(), "user-models.json");
  // This first read finds no file, and that empty result is what gets cached.
  EXPECT_TRUE(user_model_slugs_for("glm").empty());
  std::filesystem::create_directories(file.parent_path());
  put_user_models(file, R"({"glm":["hand"]})");
  EXPECT_TRUE(user_model_slugs_for("glm").empty()) << "cached until a change";
  cmd::CommandTable table;
  commands::register_agents_commands(table);
  auto shell = std::make_shared<test::TestShell>();
  ASSERT_TRUE(test::call_command(table, shell, "persist_user_model_slug",
                                 R"({"providerId":"glm","slug":"x"})")
                  .ok);
  // "hand" was never in the cache, so the persist must have read the file again before adding "x",
  // and the cache now holds the result.
  EXPECT_EQ(user_model_slugs_for("glm"), (std::vector<std::string>{"hand", "x"}));
  clear_user_models_cache();
}

}  // namespace
}  // namespace qb::agents
