/*
 * Decides from a folder's contents whether a project has something to test, and from a title
 * whether it speaks of running tests. The walk collects signals from names and notes the root's
 * files; then the manifests found there are checked, some by content, so walk() must run before
 * manifests_and_runners(). Whatever could not be looked at clears complete, and the verdict needs
 * that flag to tell "no tests" from "cannot say".
 */
#include "pipeline/verify_precondition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "agents/turn/decision_key.h"

namespace qb::pipeline {

namespace {

// Compared with lowercased names at every depth. Skipping one of these does not clear complete, so
// tests inside them neither count nor cast doubt on the result.
constexpr std::array<std::string_view, 11> kNeverEntered = {
    "node_modules", ".git", "target", "dist", "build", ".next",
    "venv",         ".venv", "__pycache__", "vendor", ".quillbark"};
constexpr std::array<std::string_view, 7> kManifests = {
    "package.json", "cargo.toml", "pyproject.toml", "setup.cfg", "setup.py", "tox.ini", "go.mod"};
constexpr std::array<std::string_view, 6> kFrameworks = {"vitest", "jest",  "playwright",
                                                         "mocha",  "ava",   "karma"};

// Changes ASCII letters only, so the bytes of other UTF-8 characters pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Expects a lowercased name, as walk() passes it.
std::optional<std::string_view> file_signal(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    auto dot = name.find('.', at);
    parts.push_back(name.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // Only inner parts count: "app.test.ts" splits into app, test, ts and matches, while "test.ts"
  // has just two parts and does not. The size test also keeps the iterator range valid.
  if (parts.size() >= 3 &&
      std::any_of(parts.begin() + 1, parts.end() - 1,
                  [](std::string_view p) { return p == "test" || p == "spec"; }))
    return "file:test-or-spec";
  if (name.ends_with(".py") && (name.starts_with("test_") || name.ends_with("_test.py")))
    return "python:test-file";
  if (name.ends_with("_test.go")) return "go:test-file";
  return std::nullopt;
}

// After an optional leading dot, a framework name must be followed by "rc" or a non-alphanumeric
// character. "vitest.config.ts" and ".mocharc.yml" match; "available.txt" starts with "ava" but
// goes on with a letter, and a bare "jest" has nothing after it.
bool runner_config_name(std::string_view name) {
  if (name.starts_with('.')) name.remove_prefix(1);
  for (auto fw : kFrameworks) {
    if (!name.starts_with(fw)) continue;
    auto rest = name.substr(fw.size());
    if (rest.starts_with("rc")) {
      if (rest.size() == 2 || rest[2] == '.') return true;
    } else if (!rest.empty() && !ascii_alnum(rest[0])) {
      return true;
    }
  }
  return false;
}

bool names_framework(std::string_view key) {
  for (auto fw : kFrameworks) {
    if (key == fw) return true;
    if (key.starts_with(fw) && key.size() > fw.size() &&
        (key[fw.size()] == '-' || key[fw.size()] == '/'))
      return true;
    // Scoped packages: "@playwright/test" matches because the slash comes right after the name.
    // The length test keeps the index in range and asks for at least one character after the
    // slash.
    if (key.size() > fw.size() + 2 && key[0] == '@' && key.substr(1, fw.size()) == fw &&
        key[fw.size() + 1] == '/')
      return true;
  }
  return false;
}

// State of one probe. The clock starts at construction, so the walk and the manifest reads share
// one time budget. complete starts true, and once cleared it stays so.
class Walk {
 public:
  explicit Walk(std::filesystem::path root)
      : root_(std::move(root)), start_(std::chrono::steady_clock::now()) {}

  bool over_budget() const { return std::chrono::steady_clock::now() - start_ > kProbeBudget; }

  // Reads a root manifest without following a link or blocking on a special
  // file, and only when it is a plain file within the cap and the budget.
  std::optional<std::string> read_manifest(std::string_view name) {
    if (over_budget()) return std::nullopt;
    const auto path = root_ / std::string(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    // Tested on the open descriptor, not the path, so the file checked is the file read even if
    // the name has been replaced since the walk.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kProbeManifestCap)
      return std::nullopt;
    std::string text;
    std::array<char, 8192> buf{};
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      text.append(buf.data(), static_cast<std::size_t>(n));
      // The size is tested again because the file may have grown since fstat.
      if (text.size() > kProbeManifestCap || over_budget()) return std::nullopt;
    }
    return text;
  }

  void walk() {
    std::vector<std::pair<std::filesystem::path, int>> stack{{root_, 0}};
    std::size_t examined = 0;
    while (!stack.empty()) {
      auto [folder, depth] = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      std::filesystem::directory_iterator it(folder, ec), end;
      // An unreadable folder costs only itself; the others on the stack are still visited.
      if (ec) {
        complete = false;
        continue;
      }
      for (; it != end; it.increment(ec)) {
        // Counts entries across all folders, links and skipped ones included. Hitting either limit
        // ends the whole walk, but signals already found remain.
        if (over_budget() || ++examined > kProbeMaxEntries) {
          complete = false;
          return;
        }
        std::error_code sec;
        const auto status = it->symlink_status(sec);
        if (sec) {
          complete = false;
          continue;
        }
        // Links are not followed, so the walk cannot run in circles; the target may hold tests,
        // hence the result is incomplete.
        if (std::filesystem::is_symlink(status)) {
          complete = false;
          continue;
        }
        const std::string name = lower(it->path().filename().string());
        if (std::filesystem::is_directory(status)) {
          if (std::ranges::find(kNeverEntered, name) != kNeverEntered.end()) continue;
          if (name == "tests") signals.insert("dir:tests");
          // The root has depth 0. A folder at exactly kProbeMaxDepth is still listed, one below it
          // is not.
          if (depth + 1 <= kProbeMaxDepth)
            stack.emplace_back(it->path(), depth + 1);
          else
            complete = false;
        } else if (std::filesystem::is_regular_file(status)) {
          if (depth == 0) root_files.insert(name);
          if (auto s = file_signal(name)) signals.insert(std::string(*s));
        } else {
          // A pipe, socket or device says nothing and must never be opened.
          complete = false;
        }
      }
      // A failed advance is reported through ec and does not throw, so this separates a listing
      // cut short from one that reached its end.
      if (ec) complete = false;
    }
  }

  void manifests_and_runners() {
    for (auto m : kManifests)
      if (root_files.contains(std::string(m))) manifests.insert(std::string(m));
    if (manifests.contains("package.json")) node_manifest();
    // The manifest alone is enough here and is not opened. go.mod by contrast gives no signal; for
    // Go that takes a _test.go file.
    if (manifests.contains("cargo.toml")) signals.insert("rust:cargo");
    for (auto m : {"pyproject.toml", "setup.cfg", "setup.py", "tox.ini"}) {
      if (!manifests.contains(m)) continue;
      auto text = read_manifest(m);
      if (!text) {
        complete = false;
        continue;
      }
      const auto l = lower(*text);
      // A plain substring search in the lowercased text, so a mention anywhere in the file counts.
      if (l.find("pytest") != std::string::npos || l.find("unittest") != std::string::npos ||
          l.find("tox") != std::string::npos)
        signals.insert("python:manifest-runner");
    }
    for (const auto& name : root_files) {
      if (runner_config_name(name)) {
        signals.insert("node:runner-config");
        break;
      }
    }
  }

  void node_manifest() {
    auto text = read_manifest("package.json");
    if (!text) {
      complete = false;
      return;
    }
    boost::system::error_code ec;
    auto value = boost::json::parse(*text, ec);
    // Broken JSON says nothing about tests either way, so it clears complete and does not pass for
    // a manifest without a runner.
    if (ec || !value.is_object()) {
      complete = false;
      return;
    }
    const auto& obj = value.get_object();
    if (const auto* scripts = obj.if_contains("scripts"); scripts && scripts->is_object()) {
      if (const auto* test = scripts->get_object().if_contains("test"); test && test->is_string()) {
        std::string_view t = test->get_string();
        // A test script of nothing but whitespace does not count.
        if (t.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos)
          signals.insert("node:script-test");
      }
    }
    for (auto deps_key : {"devDependencies", "dependencies"}) {
      const auto* deps = obj.if_contains(deps_key);
      if (!deps || !deps->is_object()) continue;
      for (const auto& member : deps->get_object()) {
        if (names_framework(lower(member.key()))) {
          signals.insert("node:runner-dep");
          break;
        }
      }
    }
  }

  bool complete = true;
  std::set<std::string> root_files;
  std::set<std::string> manifests;
  std::set<std::string> signals;

 private:
  std::filesystem::path root_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::uint64_t subject_fingerprint(const std::set<std::string>& manifests,
                                  const std::set<std::string>& signals, bool complete) {
  std::string bytes;
  // 0xFF does not occur in UTF-8 text, so it ends each name unambiguously. The extra one after the
  // loop parts the two sets; without it a name could move from one to the other unnoticed. The
  // sets are sorted, so the order of the walk has no effect.
  for (const auto& m : manifests) bytes += m + '\xFF';
  bytes += '\xFF';
  for (const auto& s : signals) bytes += s + '\xFF';
  bytes += complete ? '\x01' : '\x00';
  return agents::turn::siphash(bytes, 0, 0, 1, 3);
}

SubjectProbe probe_test_subject(const std::filesystem::path& folder) {
  Walk walk(folder);
  walk.walk();
  walk.manifests_and_runners();
  SubjectProbe probe;
  // A signal decides even when the walk was cut short. Absent needs a full look and a manifest:
  // go.mod beside main.go gives Absent, and adding a symbolic link to that folder makes it
  // Inconclusive.
  if (!walk.signals.empty())
    probe.verdict = SubjectVerdict::Present;
  else if (walk.complete && !walk.manifests.empty())
    probe.verdict = SubjectVerdict::Absent;
  else
    probe.verdict = SubjectVerdict::Inconclusive;
  probe.fingerprint = subject_fingerprint(walk.manifests, walk.signals, walk.complete);
  return probe;
}

// Needs a test word and a run word, in either order and as whole words: "Re-run the tests" splits
// into re, run, the, tests and matches, while "latest run" does not.
bool title_is_test_shaped(std::string_view title) {
  bool test_word = false, run_word = false;
  std::string word;
  auto flush = [&] {
    if (word == "test" || word == "tests") test_word = true;
    if (word == "run" || word == "runs" || word == "running" || word == "rerun") run_word = true;
    word.clear();
  };
  for (char c : title) {
    if (ascii_alnum(c))
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    else
      flush();
  }
  // The last word has no separator after it, so it is checked here.
  flush();
  return test_word && run_word;
}

}  // namespace qb::pipeline
