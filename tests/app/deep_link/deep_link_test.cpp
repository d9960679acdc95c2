#include "app/deep_link/deep_link.h"
#include "util/redact/redact.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/events/emit.h"
#include "support/eventually.h"
#include "support/recording_event_sink.h"
#include "util/rt/runtime.h"
#include "util/rt/task_group.h"

namespace qb::deep_link {
namespace {

using RecordingSink = test::RecordingEventSink;

using test::eventually;

class DeepLinks : public ::testing::Test {
 protected:
  void SetUp() override { events::attach_sink(sink); }
  void TearDown() override { events::detach_sink(sink.get()); }

  // Records every link; fails none.
  DeepLinkApp recording_app() {
    DeepLinkApp app;
    app.handler = [this](std::string url) -> boost::asio::awaitable<Result<void>> {
      std::lock_guard lock(mutex);
      handled.push_back(std::move(url));
      co_return Result<void>{};
    };
    app.bring_main_window_forward = [this] { ++forward; };
    return app;
  }
  std::vector<std::string> handled_links() {
    std::lock_guard lock(mutex);
    return handled;
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::mutex mutex;
  std::vector<std::string> handled;
  std::atomic<int> forward{0};
  rt::Runtime rt{2};
};

TEST_F(DeepLinks, ASecondStartDispatchesOnlyItsQuillbarkLinksThenBringsTheWindowForward) {
  handle_second_instance(
      recording_app(),
      {"/usr/bin/quillbark", "--verbose", "quillbark://auth-callback?code=1",
       "https://example.com/x", "not a url", "QUILLBARK://integration-connected"},
      "/home/u");
  // Which links go is decided before the call returns; once every handler
  // it started has ended, nothing more can come.
  ASSERT_TRUE(eventually([&] { return rt.tasks().running() == 0; }));
  auto links = handled_links();
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"QUILLBARK://integration-connected",
                                             "quillbark://auth-callback?code=1"}));
  EXPECT_EQ(forward, 1);

  handle_second_instance(recording_app(), {"/usr/bin/quillbark"}, "/");
  EXPECT_EQ(forward, 2) << "no link: the window still comes forward";
}

TEST(StartLinks, AreTheProgramsOwnLinksAfterTheProgramInOrder) {
  const std::vector<std::string> args = {"quillbark://not-the-program", "--smoke",
                                         "quillbark://a?x=1", "https://example.com",
                                         "QUILLBARK://b"};
  EXPECT_EQ(links_among(args), (std::vector<std::string>{"quillbark://a?x=1", "QUILLBARK://b"}));
  EXPECT_TRUE(links_among(std::vector<std::string>{"/usr/bin/quillbark"}).empty());
}

TEST_F(DeepLinks, TheHandOverLineShowsLinksAsSchemeHostAndPathAndCountsTheRest) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"/usr/bin/quillbark", "quillbark://auth-callback?token=Zq8VxT3mPlainTok3nValue"},
       "quillbark://auth-callback (1 other argument)"},
      {{"/usr/bin/quillbark", "quillbark://auth-callback/done#access_token=ya29.Canary"},
       "quillbark://auth-callback/done (1 other argument)"},
      {{"/usr/bin/quillbark", "--key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
        "QUILLBARK://user:secret@host/p?sig=9f86d081884c7d659a2feaa0c55ad015"},
       "QUILLBARK://host/p (2 other arguments)"},
      {{"/usr/bin/quillbark", "quillbark://x/ghp_abcdefghijklmnopqrstuvwxyz0123"},
       "quillbark://x/[REDACTED] (1 other argument)"},
      {{"/usr/bin/quillbark", "https://example.com/?auth=Bearer%20eyJhbGciOiJIUzI1NiJ9"},
       "2 other arguments"},
  };
  for (const auto& c : cases) EXPECT_EQ(hand_over_log_text(c.args), c.text);
}

TEST(LogRedaction, IdsFromOutsideAreLoggedOnlyWhenTheyLookLikeIds) {
  EXPECT_EQ(redact::id_for_log("project-42"), "project-42");
  EXPECT_EQ(redact::id_for_log("3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d"),
            "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d");
  EXPECT_EQ(redact::id_for_log("Bearer eyJhbGciOiJIUzI1NiJ9"), "[27 bytes withheld]");
  EXPECT_EQ(redact::id_for_log("ghp_abcdefghijklmnopqrstuvwxyz0123"), "[34 bytes withheld]");
  EXPECT_EQ(redact::id_for_log(""), "[0 bytes withheld]");
}

TEST_F(DeepLinks, FailuresAndThrowsOfTheHandlerBecomeAuthErrorEvents) {
  struct Case {
    const char* what;
    DeepLinkHandler handler;
    std::string url;
    std::string payload;
  };
  const Case cases[] = {
      {"unknown host", handle_deep_link, "quillbark://nowhere/x?y=1",
       R"("unknown deep-link host: nowhere")"},
      {"other scheme", handle_deep_link, "https://example.com", R"("unexpected scheme: https")"},
      {"throws with a text",
       [](std::string) -> boost::asio::awaitable<Result<void>> {
         throw std::runtime_error("token store gone");
         co_return Result<void>{};
       },
       "quillbark://auth-callback", R"("Auth handler panicked: token store gone")"},
      {"throws something else",
       [](std::string) -> boost::asio::awaitable<Result<void>> {
         throw 42;
         co_return Result<void>{};
       },
       "quillbark://auth-callback",
       R"j("Auth handler panicked: panic in auth handler (non-string payload)")j"},
  };
  for (const auto& c : cases) {
    const auto before = sink->snapshot().size();
    dispatch_deep_link(DeepLinkApp{.handler = c.handler}, c.url);
    ASSERT_TRUE(eventually([&] { return sink->snapshot().size() == before + 1; })) << c.what;
    auto event = sink->snapshot().back();
    EXPECT_EQ(event.first, "auth:error") << c.what;
    EXPECT_EQ(event.second, c.payload) << c.what;
  }
}

TEST_F(DeepLinks, SignInLinksAreNotFakedWhileSignInIsNotBuilt) {
  auto outcome = rt::block_on(handle_deep_link("quillbark://auth-callback?code=abc&state=def"));
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message().find("nothing was signed in"), std::string::npos);
}

TEST_F(DeepLinks, TheNewUrlEventDispatchesEachUrlOrNothing) {
  on_deep_link_event(recording_app(), R"(["quillbark://a", "quillbark://b"])");
  ASSERT_TRUE(eventually([&] { return handled_links().size() == 2; }));
  for (const char* payload : {"not json", R"({"url":"quillbark://a"})", R"(["quillbark://c", 3])",
                              R"(["quillbark://c", "::bad::"])"})
    on_deep_link_event(recording_app(), payload);
  ASSERT_TRUE(eventually([&] { return rt.tasks().running() == 0; }));
  EXPECT_EQ(handled_links().size(), 2u);
}

}  // namespace
}  // namespace qb::deep_link
