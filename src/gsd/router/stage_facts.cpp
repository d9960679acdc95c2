/*
 * Gathers what is known about one phase before a stage is chosen: which hooks are active, whether
 * the UI gate blocks, which research, UI and review files exist, and on request which project
 * files a review should cover. The kit is asked first, through the router, and its phase folder is
 * then checked and listed. The review scope comes from the front matter of the SUMMARY files,
 * whose paths are normalized and tested against the project folder. Errors from the router end the
 * work at once, while a missing phase folder just returns the facts found so far.
 */
#include "gsd/router/stage_facts.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "log/log.h"
#include "util/process/line_reader.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

struct Patterns {
  std::regex created{R"(^\s+created:)"};
  std::regex modified{R"(^\s+modified:)"};
  std::regex key_line{R"(^\s*[A-Za-z0-9_-]+:)"};
  std::regex item_line{R"(^\s*-)"};
  std::regex item_text{R"(^\s+-\s+(.+))"};
  std::regex note{R"(\s+\([^)]*\)\s*$)"};
  std::regex extension{R"(\.[A-Za-z0-9]+$)"};
};

// Compiling a std::regex is costly, so the set is built once, on first use; the language makes
// that initialization thread-safe.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The cast to unsigned char is needed because std::isspace is undefined for negative values, which
// UTF-8 bytes can be where char is signed.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A text counts as valid when repair_utf8 finds nothing to change in it.
bool valid_utf8(std::string_view s) {
  return process::repair_utf8(s) == s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `inner`'s components begin with those of `outer`, compared lowercased.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // Whole components are compared, so "/p/.planning-old" is not inside "/p/.planning", while a
  // folder does count as inside itself. Both paths should be canonical, since ".." and links are
  // not resolved here.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end()) return false;
    if (lower(o->string()) != lower(i->string())) return false;
  }
  return true;
}

// The lstat result is kept from the listing, so later size and time checks use that moment's
// values.
struct Entry {
  std::string name;
  fs::path path;
  struct stat st;
};

// Regular files with UTF-8 names; nullopt when the folder does not exist.
std::expected<std::optional<std::vector<Entry>>, std::string> list_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A missing folder is a normal state, not an error: the caller gets nullopt and goes on
    // without file facts.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<Entry>>{};
    return std::unexpected("cannot read the phase folder: " + ec.message());
  }
  std::vector<Entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("cannot read the phase folder: " + ec.message());
    const std::string name = it->path().filename().string();
    if (!valid_utf8(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({name, it->path(), st});
  }
  return std::optional<std::vector<Entry>>(std::move(out));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

}  // namespace

// Pulls the paths listed under indented "created:" and "modified:" keys, in file order with
// duplicates kept. No front matter, or one that is never closed, gives an empty list. This reads
// line by line rather than as full YAML, so list items must be indented and carry a blank after
// the dash.
std::vector<std::string> summary_file_candidates(std::string_view raw) {
  const Patterns& p = patterns();
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // CRLF becomes LF so that the marker tests below work on such files too; a lone CR is kept.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  // The front matter: "---\n" at the very start, up to the next "\n---".
  if (!text.starts_with("---\n")) return {};
  // Starting the search at 4 keeps end - 4 from going below zero.
  const std::size_t end = text.find("\n---", 4);
  if (end == std::string::npos) return {};
  const std::string front = text.substr(4, end - 4);
  std::vector<std::string> out;
  bool in_list = false;
  std::size_t start = 0;
  static const std::set<std::string> kBare{"dockerfile", "containerfile", "makefile", "justfile",
                                           "procfile"};
  while (start <= front.size()) {
    std::size_t nl = front.find('\n', start);
    const std::string line =
        front.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Going one past the size ends the loop after a last line without a newline, which the "<="
    // above still lets through.
    start = nl == std::string::npos ? front.size() + 1 : nl + 1;
    if (std::regex_search(line, p.created) || std::regex_search(line, p.modified)) {
      in_list = true;
      continue;
    }
    const bool key = std::regex_search(line, p.key_line);
    // Any other key closes the list, so items under a following key such as "decisions:" are not
    // taken for files.
    if (key && !std::regex_search(line, p.item_line) && in_list) {
      in_list = false;
      continue;
    }
    if (!in_list && !key) continue;
    std::smatch m;
    if (!std::regex_search(line, m, p.item_text)) continue;
    std::string item = trim(m[1].str());
    if (!item.empty() && (item.front() == '"' || item.front() == '\'')) item.erase(0, 1);
    if (!item.empty() && (item.back() == '"' || item.back() == '\'')) item.pop_back();
    item = std::regex_replace(item, p.note, "", std::regex_constants::format_first_only);
    // A quoted path followed by a note keeps its closing quote until the note
    // is gone.
    if (!item.empty() && (item.back() == '"' || item.back() == '\'')) item.pop_back();
    // "path — description": keep the path.
    for (std::size_t i = 0; i < item.size(); ++i) {
      if (!std::isspace(static_cast<unsigned char>(item[i]))) continue;
      std::size_t j = i;
      while (j < item.size() && std::isspace(static_cast<unsigned char>(item[j]))) ++j;
      // The dash needs white space on both sides: "src/a.cpp — new parser" gives "src/a.cpp",
      // while "a—b.cpp" stays whole.
      if (item.compare(j, 3, "\xE2\x80\x94") == 0 && j + 3 < item.size() &&
          std::isspace(static_cast<unsigned char>(item[j + 3]))) {
        item.resize(i);
        break;
      }
    }
    item = trim(item);
    if (item.empty()) continue;
    const std::size_t slash = item.rfind('/');
    const std::string last = lower(slash == std::string::npos ? item : item.substr(slash + 1));
    // This keeps prose out of the scope: "docker/Dockerfile" passes by its last component and
    // "src/a.cpp" by its extension, while "src/tools" is dropped.
    if (std::regex_search(item, p.extension) || kBare.contains(last)) out.push_back(item);
  }
  return out;
}

RouterResult<PhaseStageFacts> phase_stage_facts(GsdRouter& router, const fs::path& project,
                                                std::string_view phase, std::string_view runtime,
                                                bool with_scope) {
  // The id is checked before the first router call, so a refused one starts no child.
  if (!check_phase_id(phase))
    return std::unexpected(std::string("refused a phase id with an unexpected character"));
  auto pre = router.active_hooks(project, "plan:pre", runtime);
  if (!pre) return std::unexpected(pre.error());
  auto post = router.active_hooks(project, "execute:post", runtime);
  if (!post) return std::unexpected(post.error());
  PhaseStageFacts facts;
  for (const ActiveHook& h : *pre) {
    if (h.cap_id == "research") facts.research_hook = true;
    if (h.cap_id == "ui" && h.when == "workflow.ui_phase") facts.ui_hook = true;
  }
  for (const ActiveHook& h : *post)
    if (h.cap_id == "code-review") facts.code_review_hook = true;
  // The gate is asked only when the UI hook is active, which saves a child run otherwise. A gate
  // that could not find the phase does not count as blocking.
  if (facts.ui_hook) {
    auto gate = router.ui_plan_gate(project, phase, runtime);
    if (!gate) return std::unexpected(gate.error());
    facts.ui_gate_blocks = gate->block && !gate->phase_lookup_failed;
  }
  auto info = router.plan_phase_info(project, phase, runtime);
  if (!info) return std::unexpected(info.error());
  facts.research_present = info->has_research;
  // Without a folder only the hook, gate and research answers can be given.
  if (!info->phase_dir) return facts;

  const fs::path folder = fs::path(*info->phase_dir).is_absolute() ? fs::path(*info->phase_dir)
                                                                   : project / *info->phase_dir;
  std::error_code ec;
  // canonical fails on a path that does not exist, so only an existing folder is checked here;
  // list_files deals with a missing one. Resolving both sides first means that a link under
  // .planning leading elsewhere is refused.
  if (fs::exists(folder, ec)) {
    const fs::path planning = fs::canonical(project / ".planning", ec);
    std::error_code ec2;
    const fs::path canonical = fs::canonical(folder, ec2);
    if (ec || ec2 || !inside(canonical, planning))
      return std::unexpected(
          std::string("GSD named a phase folder outside the project's .planning folder"));
  }
  auto listed = list_files(folder);
  if (!listed) return std::unexpected(listed.error());
  if (!*listed) return facts;
  bool research = false;
  for (const Entry& e : **listed) {
    if (e.name == "RESEARCH.md" || ends_with(e.name, "-RESEARCH.md")) research = true;
    if (e.name == "UI-SPEC.md" || ends_with(e.name, "-UI-SPEC.md")) facts.ui_spec_present = true;
    // With padded phase "03" only "03-REVIEW.md" counts; without one, any review file in the
    // folder does.
    const bool review = info->padded_phase
                            ? e.name == *info->padded_phase + "-REVIEW.md"
                            : e.name == "REVIEW.md" || ends_with(e.name, "-REVIEW.md");
    if (review) {
      facts.review_present = true;
      // The seconds are widened before the multiplication so that the nanosecond total is computed
      // in 64 bits. With several reviews the newest time is kept.
      const std::int64_t t =
          static_cast<std::int64_t>(e.st.st_mtim.tv_sec) * 1000000000 + e.st.st_mtim.tv_nsec;
      if (!facts.review_file_time || t > *facts.review_file_time) facts.review_file_time = t;
    }
  }
  facts.research_present = info->has_research || research;
  if (!with_scope) return facts;

  // The folder is listed afresh for the scope; if it has vanished since, the facts gathered so far
  // are returned with no scope filled in.
  auto again = list_files(folder);
  if (!again) return std::unexpected(again.error());
  if (!*again) return facts;
  std::vector<Entry> summaries;
  for (Entry& e : **again) {
    if (!ends_with(e.name, "-SUMMARY.md")) continue;
    // Size and number are limited before any SUMMARY file is opened, and going over either limit
    // fails the whole call rather than shortening the scope.
    if (static_cast<std::uintmax_t>(e.st.st_size) > kMaxSummaryBytes)
      return std::unexpected(
          fmt::format("a SUMMARY file of the phase is larger than {} bytes", kMaxSummaryBytes));
    summaries.push_back(std::move(e));
    if (summaries.size() > kMaxSummaryFiles)
      return std::unexpected(
          fmt::format("the phase has more than {} SUMMARY files", kMaxSummaryFiles));
  }
  // Directory order is unspecified, so sorting makes the reading order repeatable.
  std::ranges::sort(summaries, {}, &Entry::path);
  // The root must be canonical, because inside compares it with canonical file paths.
  const fs::path root = fs::canonical(project, ec);
  if (ec) return std::unexpected("cannot resolve the project folder: " + ec.message());
  std::set<std::string> kept;
  std::size_t dropped = 0;
  for (const Entry& e : summaries) {
    std::ifstream in(e.path, std::ios::binary);
    if (!in)
      return std::unexpected(std::string("cannot read a SUMMARY file of the phase: ") +
                             std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    for (std::string c : summary_file_candidates(text)) {
      // Backslashes are turned first so that the prefix and root tests see one form: ".\src\a.cpp"
      // becomes "./src/a.cpp", then "src/a.cpp". "C:\x.cpp" becomes "C:/x.cpp" and is dropped by
      // the drive-letter test.
      std::ranges::replace(c, '\\', '/');
      while (c.starts_with("./")) c.erase(0, 2);
      const bool absolute =
          c.empty() || c.front() == '/' ||
          (c.size() >= 2 && std::isalpha(static_cast<unsigned char>(c[0])) && c[1] == ':') ||
          fs::path(c).is_absolute();
      if (absolute) {
        ++dropped;
        continue;
      }
      const fs::path joined = project / c;
      struct stat st {};
      std::error_code cec;
      // lstat rejects an entry that is itself a link or no longer exists, and canonical resolves
      // links and ".." in the folders above it, so the test below sees where the file really lies.
      const fs::path canonical = ::lstat(joined.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                                     ? fs::canonical(joined, cec)
                                     : fs::path();
      if (canonical.empty() || cec || !inside(canonical, root)) {
        ++dropped;
        continue;
      }
      // The relative text is stored, not the resolved path, so "a/../b.cpp" and "b.cpp" stay two
      // entries. Exact repeats across SUMMARY files collapse in the set, which also leaves the
      // scope sorted.
      kept.insert(c);
    }
  }
  facts.review_scope.assign(kept.begin(), kept.end());
  QB_INFO("gsd", fmt::format("gsd review scope: {} SUMMARY files, {} files kept, {} dropped",
                             summaries.size(), facts.review_scope.size(), dropped));
  return facts;
}

}  // namespace qb::gsd
