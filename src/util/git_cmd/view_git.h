#pragma once
// Read-only git runs of the workspace views (the git drawer, the history lists,
// the workspace git commands): fixed options, a plain C locale, a scrubbed
// environment, and outcomes the views turn into what the user sees.
//
//   auto outcome = co_await run_view_git(project, {"log", "--oneline"}, 30s, 1 << 20);
//   if (auto* out = std::get_if<view::Output>(&outcome)) ...;

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "util/json/record.h"
#include "util/rt/runtime.h"

namespace qb::git {

// A refusal the views hand to the front end: a kebab-case code and a sentence.
struct GitRefusal {
  std::string reason{};
  std::string sentence{};

  static GitRefusal timed_out();
  static GitRefusal no_git();
  static GitRefusal git_failed();
  static GitRefusal too_large();

  friend bool operator==(const GitRefusal&, const GitRefusal&) = default;
};
QB_JSON_RECORD(GitRefusal, field("reason", &GitRefusal::reason),
               field("sentence", &GitRefusal::sentence))

namespace view {
struct Output {
  std::string bytes;
};
struct TooLarge {
  std::string bytes;
};
struct NotARepository {};
struct NoCommits {};
struct Refused {
  GitRefusal refusal;
};
}  // namespace view

using ViewGitOutcome = std::variant<view::Output, view::TooLarge, view::NotARepository,
                                    view::NoCommits, view::Refused>;

inline constexpr std::size_t kViewStderrCap = 4096;

rt::Task<ViewGitOutcome> run_view_git(std::filesystem::path folder, std::vector<std::string> args,
                                      std::chrono::milliseconds limit, std::size_t stdout_cap);

}  // namespace qb::git
