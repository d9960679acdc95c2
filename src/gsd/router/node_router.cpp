/*
 * Puts questions to the kit's Node scripts, one bounded child process per question, and turns the
 * printed answers into typed results. A call finds Node, builds a command with a private temporary
 * folder, runs it, checks the exit code and decodes standard output. run_gsd_tools carries that
 * path for the plain tool questions; init_manager, format_slash and resolved_config build their
 * own commands because they need a preload or an inline script. Failures come back as sentences,
 * and a refused argument never starts a child. The configuration fingerprint and the backlog step
 * text need no child at all.
 */
#include "gsd/router/node_router.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "gsd/kit/node.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/git_cmd/git_runner.h"
#include "util/json/parse.h"
#include "util/private_dirs.h"
#include "util/process/line_reader.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::string_view kTarget = "gsd";
constexpr std::string_view kNotExpectedJson =
    "GSD answered with text that is not the expected JSON";
// Largest file an "@file:" answer may name, in bytes. The reader goes one byte past it to tell a
// full file from an oversized one.
constexpr std::uint64_t kFileRefLimit = 16777216;

// Compiled in as text, then written to disk by prepare_history_preload, because Node's -r option
// takes a module and not source text.
constexpr std::string_view kPreloadScript =
#include "gsd/router/history_preload.cjs.inc"
    ;

// Under "node -e" the first extra argument is process.argv[1], so format_slash must pass module
// path, text and runtime in exactly this order.
constexpr std::string_view kFormatterScript =
    "const m = require(process.argv[1]);"
    "process.stdout.write(String(m.formatGsdSlash(process.argv[2], process.argv[3])));";

// The !! turns missing or odd values into real booleans, which auto_members insists on, and
// _auto_chain_active is renamed to the member name it looks for. When the loader lacks the
// function, the text on standard error and the nonzero exit become resolved_config's failure
// message.
constexpr std::string_view kConfigScript =
    "const m = require(process.argv[1]);"
    "if (typeof m.loadConfigResolved !== 'function') {"
    "  process.stderr.write('loadConfigResolved is not exported by the pinned config loader');"
    "  process.exit(3);"
    "}"
    "const r = m.loadConfigResolved(process.argv[2], { persist: false });"
    "const c = (r && r.config) || {};"
    "process.stdout.write(JSON.stringify({"
    "  auto_advance: !!c.auto_advance,"
    "  auto_chain_active: !!c._auto_chain_active,"
    "  degraded: !!(r && r.degraded),"
    "  reason: r && r.reason != null ? String(r.reason) : ''"
    "}));";

std::string trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Only the first `length` bytes of the buffer are the digest. Each becomes two lower-case digits,
// so byte 10 gives "0a" and the whole gives 64 characters.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// stat follows links, so a link to a regular file counts as a file.
bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Lets the kit write an identifier as text or as a number: 3 and "3" both give "3". Null,
// booleans, arrays and objects give an empty string, the same as a missing member.
std::string loose_text(const bj::value* v) {
  if (!v) return {};
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) return fmt::format("{}", v->get_double());
  return {};
}

std::optional<std::string> trimmed_text(const bj::value* v) {
  std::string t = trim(loose_text(v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::uint32_t> count_rule(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) {
    auto n = v->get_int64();
    if (n >= 0 && n < 4294967296LL) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v->is_uint64()) {
    auto n = v->get_uint64();
    if (n < 4294967296ULL) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v->is_double()) {
    double d = v->get_double();
    // The range is tested first because converting an out-of-range double to an integer is
    // undefined. The round trip then drops a fraction: 2.5 becomes 2 and no longer compares equal.
    if (d >= 0 && d < 4294967296.0 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      return static_cast<std::uint32_t>(d);
  }
  return std::nullopt;
}

// Only a JSON true counts; 1, "true", null and a missing member all read as false.
bool flag_rule(const bj::value* v) {
  return v && v->is_bool() && v->get_bool();
}

const bj::value* member(const bj::object& o, std::string_view key) {
  return o.if_contains(key);
}

struct Unreadable {};

// Parses strictly; a repeated member anywhere makes the text unreadable.
std::optional<bj::value> parse_strict(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicates = true;
  auto v = json::parse(text, options);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// For answers where a few members are looked up by name; repeated members are left to the parser's
// default options.
std::optional<bj::value> parse_loose(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Two levels of strictness: a disk_status or phase_complete of the wrong type, null included,
// refuses the phase and with it the whole answer. The other members fall back to empty, false or
// unset.
std::optional<ManagerPhase> convert_phase(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const bj::object& o = v.get_object();
  ManagerPhase p;
  p.number = loose_text(member(o, "number"));
  if (const bj::value* ds = member(o, "disk_status")) {
    if (!ds->is_string()) return std::nullopt;
    p.disk_status = std::string(ds->get_string());
  }
  p.verification_status = trimmed_text(member(o, "verification_status")).value_or("");
  // Numbers are accepted and blanks dropped: [1, "2 ", null] gives "1" and "2".
  if (const bj::value* deps = member(o, "dep_phases"); deps && deps->is_array())
    for (const bj::value& d : deps->get_array())
      if (auto t = trimmed_text(&d)) p.dep_phases.push_back(*t);
  p.name = trimmed_text(member(o, "name"));
  p.goal = trimmed_text(member(o, "goal"));
  p.plan_count = count_rule(member(o, "plan_count"));
  p.summary_count = count_rule(member(o, "summary_count"));
  if (const bj::value* pc = member(o, "phase_complete")) {
    if (!pc->is_bool()) return std::nullopt;
    p.phase_complete = pc->get_bool();
  }
  p.is_active = flag_rule(member(o, "is_active"));
  p.has_context = flag_rule(member(o, "has_context"));
  p.has_research = flag_rule(member(o, "has_research"));
  p.verification_passed = flag_rule(member(o, "verification_passed"));
  p.roadmap_complete = flag_rule(member(o, "roadmap_complete"));
  // Stays unset when the kit gives no boolean, so "not told" remains distinct from "not
  // satisfied".
  if (const bj::value* ds = member(o, "deps_satisfied"); ds && ds->is_bool())
    p.deps_satisfied = ds->get_bool();
  return p;
}

// The outer optional says whether the type was acceptable, the inner one whether there is a value.
// Null or a missing member gives an engaged outer with an empty inner; the number 5 gives an empty
// outer.
std::optional<std::optional<std::string>> string_or_null(const bj::value* v) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(std::string(v->get_string()));
}

// action and command are taken exactly as written, without trimming, and a wrong type in either
// refuses the action. phase and phase_name use the lenient readers.
std::optional<ManagerAction> convert_action(const bj::value& v) {
  if (!v.is_object()) return std::nullopt;
  const bj::object& o = v.get_object();
  ManagerAction a;
  a.phase = loose_text(member(o, "phase"));
  a.phase_name = trimmed_text(member(o, "phase_name"));
  auto action = string_or_null(member(o, "action"));
  auto command = string_or_null(member(o, "command"));
  if (!action || !command) return std::nullopt;
  a.action = *action;
  a.command = *command;
  return a;
}

// Tells "absent or not a boolean" apart from false, leaving each caller to refuse the answer or
// choose a default.
std::optional<bool> bool_member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const bj::value* m = v.get_object().if_contains(key);
  if (!m || !m->is_bool()) return std::nullopt;
  return m->get_bool();
}

// Stricter than trimmed_text: a number is not accepted as text here. Blank text counts as absent.
std::optional<std::string> string_field(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const bj::value* m = v.get_object().if_contains(key);
  if (!m || !m->is_string()) return std::nullopt;
  std::string t = trim(std::string_view(m->get_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Shared by auto_mode and resolved_config. Neither value has a default, because a guessed false
// would claim that auto-advance is off.
RouterResult<AutoModeAnswer> auto_members(const bj::value& v) {
  auto advance = bool_member(v, "auto_advance");
  if (!advance) return std::unexpected("GSD's answer has no true or false value for auto_advance");
  auto chain = bool_member(v, "auto_chain_active");
  if (!chain)
    return std::unexpected("GSD's answer has no true or false value for auto_chain_active");
  return AutoModeAnswer{*advance, *chain};
}

// Prefers the child's own words; the status is used only when standard error holds nothing but
// whitespace.
std::string stopped_text(const CappedRun& run) {
  std::string err = trim(run.err);
  if (!err.empty()) return "GSD stopped: " + err;
  return "GSD stopped with status " + status_text(run.exit_code);
}

// Allows 1 to 32 characters of a-z, "-" and ":", so "plan:pre" passes while a space, a digit or a
// capital is refused before a child starts.
bool valid_hook_event(std::string_view e) {
  if (e.empty() || e.size() > 32) return false;
  return std::all_of(e.begin(), e.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == ':'; });
}

// Writing is limited to two keys, reading to eight. The loop after the list test also holds a
// listed key to nonempty dotted parts of a-z and "_", so a key added to a list with a digit or a
// hyphen in it would still be refused.
bool valid_config_key(std::string_view key, bool for_set) {
  static constexpr std::array<std::string_view, 8> kGet{
      "workflow.code_review",   "workflow._auto_chain_active", "git.branching_strategy",
      "workflow.use_worktrees", "planning.commit_docs",        "commit_docs",
      "phase_commit_docs",      "branching_strategy"};
  static constexpr std::array<std::string_view, 2> kSet{"workflow.code_review",
                                                        "workflow._auto_chain_active"};
  const bool listed = for_set ? std::ranges::find(kSet, key) != kSet.end()
                              : std::ranges::find(kGet, key) != kGet.end();
  if (!listed || key.size() > 64) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key.find('.', start);
    std::string_view part =
        key.substr(start, dot == std::string_view::npos ? key.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Accepts only a relative, forward-slash path below .planning, at most 400 bytes long.
// ".planning/phases/03/PLAN.md" passes; ".planning/", "C:x" and "/x" do not.
bool valid_commit_path(std::string_view p) {
  if (p.empty() || p.size() > 400) return false;
  if (p.front() == '/' || p.front() == '\\') return false;
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return false;
  if (p.find('\\') != std::string_view::npos) return false;
  constexpr std::string_view kPrefix = ".planning/";
  if (!p.starts_with(kPrefix) || p.size() == kPrefix.size()) return false;
  std::string_view rest = p.substr(kPrefix.size());
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rest.find('/', start);
    std::string_view part =
        rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
    // An empty part covers doubled and trailing slashes: ".planning/a/" leaves "a" and "", and the
    // second is refused. The dot parts would let the path name a folder or climb out of .planning.
    if (part.empty() || part == "." || part == ".." || part.find(':') != part.npos) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Counts the bytes that do not continue a UTF-8 character, so "é", two bytes long, counts as one.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// `bad` is only ever set here, never cleared, so a caller can pass one flag through several
// readers and test it once at the end. Missing and null both mean an empty list.
std::vector<std::string> string_list(const bj::value* v, bool& bad) {
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) {
    bad = true;
    return out;
  }
  for (const bj::value& e : v->get_array()) {
    if (!e.is_string()) {
      bad = true;
      return out;
    }
    out.emplace_back(e.get_string());
  }
  return out;
}

// Signals a wrong shape through the outer optional instead of a shared flag, so callers must test
// each result. One pair without text in both "from" and "to" refuses the list.
std::optional<std::vector<RenamedPair>> pair_list(const bj::value* v) {
  std::vector<RenamedPair> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const bj::value& e : v->get_array()) {
    if (!e.is_object()) return std::nullopt;
    const bj::value* from = e.get_object().if_contains("from");
    const bj::value* to = e.get_object().if_contains("to");
    if (!from || !to || !from->is_string() || !to->is_string()) return std::nullopt;
    out.push_back({std::string(from->get_string()), std::string(to->get_string())});
  }
  return out;
}

std::optional<bool> opt_bool(const bj::value* v, bool& bad) {
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) {
    bad = true;
    return std::nullopt;
  }
  return v->get_bool();
}

// An empty result means either absent or of the wrong type; only `bad` tells the two apart.
std::optional<std::string> opt_string(const bj::value* v, bool& bad) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return std::string(v->get_string());
}

}  // namespace

RouterResult<fs::path> kit_child_temp_dir() {
  // Under the studio's data folder; without one, a folder of this user in the
  // system's temporary folder, which must be ours and closed to others.
  auto data = platform::local_data_dir();
  // The user id in the fallback name keeps users of one shared temporary folder from colliding.
  const fs::path dir = data ? *data / "gsd" / "tmp"
                            : fs::temp_directory_path() /
                                  fmt::format("quillbark-gsd-{}", static_cast<long>(::geteuid()));
  if (auto made = create_private_dirs(dir); !made)
    return std::unexpected("the private temporary folder: " + made.error().message());
  struct stat st {};
  // lstat does not follow links, so a link standing in for the folder is refused. The mask covers
  // every group and other permission: mode 0700 passes, 0750 does not.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return std::unexpected(std::string("the private temporary folder is not Quillbark's own"));
  return dir;
}

// "gsd-17.json" passes and "gsd-.json" does not. The head ends in "-" and the tail starts with
// ".", so they cannot overlap, and a name passing the first test has at least nine bytes for the
// subtraction.
bool is_router_file_name(std::string_view name) {
  constexpr std::string_view kHead = "gsd-", kTail = ".json";
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) return false;
  std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  if (name.size() < kHead.size() + kTail.size() || digits.empty()) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An answer without the mark is returned as it stands, untrimmed. Otherwise the rest names a file,
// which must resolve to a gsd-<digits>.json directly inside temp_dir's "gsd" folder before it is
// opened.
RouterResult<std::string> resolve_router_file_reference(std::string_view answer,
                                                        const fs::path& temp_dir) {
  constexpr std::string_view kMark = "@file:";
  if (!answer.starts_with(kMark)) return std::string(answer);
  const std::string rest = trim(answer.substr(kMark.size()));
  const auto refuse = [](std::string_view why) {
    return std::unexpected(fmt::format("refused a router file reference: {}", why));
  };
  if (rest.empty()) return refuse("it names no file");
  const fs::path path(rest);
  // Looked for in the written path, because canonical would resolve ".." away and leave nothing to
  // see.
  for (const auto& part : path)
    if (part == "..") return refuse("the path escapes through '..'");
  if (!is_router_file_name(path.filename().string()))
    return refuse("the file name is not gsd-<digits>.json");
  std::error_code ec;
  const fs::path file = fs::canonical(path, ec);
  if (ec) return refuse("the file cannot be resolved");
  // Both sides are made canonical, otherwise a link higher up, such as a linked system temporary
  // folder, would make equal folders compare unequal.
  const fs::path folder = fs::canonical(temp_dir / "gsd", ec);
  if (ec) return refuse("the temp gsd folder cannot be resolved");
  // The folder must be ours and closed to others, or another user could
  // plant an answer there.
  struct stat st {};
  // The mask is 022 here, so other users may read the folder but not write to it: 0755 passes and
  // 0775 does not.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0)
    return refuse("the temp gsd folder is not Quillbark's own");
  // The parent must be equal, not merely a prefix, so a file in a subfolder is refused as well.
  if (file.parent_path() != folder)
    return refuse("the file is not directly inside the temp gsd folder");
  // Tested again because a well-named link can resolve to a file with another name.
  if (!is_router_file_name(file.filename().string()))
    return refuse("the resolved file name is not gsd-<digits>.json");
  // O_NOFOLLOW refuses the file if its last part has become a link since it was resolved.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refuse("the file cannot be opened");
  std::string content;
  std::array<char, 65536> buf;
  // A file of exactly 16777216 bytes takes 256 full buffers, and the loop runs once more and reads
  // 0. One more byte in the file makes the content 16777217 long, which ends the loop and is
  // refused below.
  while (content.size() <= kFileRefLimit) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return refuse("the file cannot be read");
    }
    if (n == 0) break;
    const std::size_t room = kFileRefLimit + 1 - content.size();
    content.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), room));
  }
  ::close(fd);
  if (content.size() > kFileRefLimit)
    return std::unexpected(fmt::format(
        "refused a router file reference: the file is larger than {} bytes", kFileRefLimit));
  return process::repair_utf8(content);
}

// All or nothing: one phase or action of the wrong shape refuses the whole answer, so the chain
// never plans on a list with gaps. Missing or null lists are empty, and a missing all_complete is
// false.
RouterResult<ManagerAnswer> decode_manager_answer(std::string_view text) {
  auto v = parse_strict(trim(text));
  if (!v || !v->is_object()) return std::unexpected(std::string(kNotExpectedJson));
  const bj::object& o = v->get_object();
  ManagerAnswer answer;
  if (const bj::value* phases = member(o, "phases"); phases && !phases->is_null()) {
    if (!phases->is_array()) return std::unexpected(std::string(kNotExpectedJson));
    for (const bj::value& p : phases->get_array()) {
      auto phase = convert_phase(p);
      if (!phase) return std::unexpected(std::string(kNotExpectedJson));
      answer.phases.push_back(std::move(*phase));
    }
  }
  if (const bj::value* actions = member(o, "recommended_actions"); actions && !actions->is_null()) {
    if (!actions->is_array()) return std::unexpected(std::string(kNotExpectedJson));
    for (const bj::value& a : actions->get_array()) {
      auto action = convert_action(a);
      if (!action) return std::unexpected(std::string(kNotExpectedJson));
      answer.actions.push_back(std::move(*action));
    }
  }
  answer.milestone_version = trimmed_text(member(o, "milestone_version"));
  answer.milestone_name = trimmed_text(member(o, "milestone_name"));
  if (const bj::value* all = member(o, "all_complete"); all && !all->is_null()) {
    if (!all->is_bool()) return std::unexpected(std::string(kNotExpectedJson));
    answer.all_complete = all->get_bool();
  }
  return answer;
}

std::string_view history_preload_script() {
  return kPreloadScript;
}

// Puts the preload script in the data folder and returns its path along with the cache folder's.
// An empty error text means there is no data folder, which init_manager passes over without a
// warning.
std::expected<PreloadFile, std::string> prepare_history_preload() {
  auto data = platform::local_data_dir();
  if (!data) return std::unexpected(std::string());
  const fs::path folder = *data / "gsd";
  if (auto made = create_private_dirs(folder); !made)
    return std::unexpected("history preload folder: " + made.error().message());
  // The name depends on the content, so a changed script gets a new file and never overwrites one
  // that a running child may be loading.
  const std::string hash = sha256_hex(kPreloadScript).substr(0, 12);
  const fs::path final_path = folder / ("history-preload-" + hash + ".cjs");
  // Compares the full text, because a matching name alone does not prove that the content is
  // complete.
  const auto holds_script = [&] {
    std::ifstream in(final_path, std::ios::binary);
    if (!in) return false;
    std::string content((std::istreambuf_iterator<char>(in)), {});
    return content == kPreloadScript;
  };
  PreloadFile file{final_path, folder / "history"};
  if (holds_script()) return file;
  // The process id keeps two processes from writing the same temporary file. It lies in the target
  // folder so that the rename stays on one file system and replaces the target in one step.
  const fs::path tmp =
      folder / fmt::format("history-preload-{}.{}.tmp", hash, static_cast<long>(::getpid()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << kPreloadScript;
    // Closed before the test, since buffered bytes may fail to reach the disk only at the flush.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return std::unexpected("history preload: " + std::string(std::strerror(errno)));
    }
  }
  std::error_code ec;
  fs::rename(tmp, final_path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    // A failed rename does not matter if the right script is in place by now, for instance put
    // there by another process.
    if (holds_script()) return file;
    return std::unexpected("history preload: " + ec.message());
  }
  return file;
}

// Scripts are looked up under the kit's "gsd-core" folder. The cancel token is shared by every
// child this runner starts, so cancelling it affects them all.
NodeRouterRunner::NodeRouterRunner(const fs::path& kit_folder,
                                   std::shared_ptr<rt::CancelToken> cancel,
                                   ChildPathSources sources)
    : root_(kit_folder / "gsd-core"), cancel_(std::move(cancel)), sources_(std::move(sources)) {}

// Looks Node up anew on each call and returns its path together with a refreshed PATH for the
// child. A version that is too old gets its own message; any other outcome but Found reads as
// "none was found".
RouterResult<NodeRouterRunner::Prepared> NodeRouterRunner::require_node_24() {
  NodeLookup lookup = find_kit_node(sources_);
  // The lookup keeps the version without Node's leading "v"; the user sees
  // it as Node prints it.
  if (auto* old = std::get_if<node_lookup::TooOld>(&lookup))
    return std::unexpected(
        "GSD needs Node.js 24 or later to name the next step; this machine has " +
        (old->version.starts_with('v') ? old->version : "v" + old->version));
  auto* found = std::get_if<node_lookup::Found>(&lookup);
  if (!found)
    return std::unexpected(
        std::string("GSD needs Node.js 24 or later to name the next step, and none was found"));
  return Prepared{found->path, refreshed_path_env(sources_)};
}

// Supplies the program and the shared environment; arguments, and a working folder where one is
// needed, are left to the caller.
RouterResult<process::Command> NodeRouterRunner::node_command(const Prepared& node) {
  auto temp = kit_child_temp_dir();
  if (!temp) return std::unexpected("GSD could not be started: " + temp.error());
  process::Command command{.program = node.node.string()};
  if (node.path_env) command.env.push_back({"PATH", *node.path_env});
  // Node's os.tmpdir reads these variables, so setting all three makes the kit's temporary files
  // land where resolve_router_file_reference looks for them.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env.push_back({name, temp->string()});
  // The kit's scripts and the history preload run git in the user's project,
  // whose configuration is outside input like any repository's.
  git::add_safe_settings(command);
  return command;
}

// The common path for tool questions: Node, the script, the caller's arguments, then the exit code
// and a possible file reference. The result is the answer's text, untrimmed, and callers decode
// it. Arguments must already be checked, since nothing here inspects them.
RouterResult<std::string> NodeRouterRunner::run_gsd_tools(const fs::path& project,
                                                          std::string_view runtime,
                                                          std::vector<std::string> args,
                                                          std::uint32_t limit) {
  auto node = require_node_24();
  if (!node) return std::unexpected(node.error());
  const fs::path tools = root_ / "bin" / "gsd-tools.cjs";
  if (!is_file(tools))
    return std::unexpected(std::string("the GSD tools script is missing from the installed copy"));
  auto command = node_command(*node);
  if (!command) return std::unexpected(command.error());
  const std::size_t n = args.size();
  command->args.push_back(tools.string());
  for (auto& a : args) command->args.push_back(std::move(a));
  command->cwd = project;
  command->env.push_back({"GSD_RUNTIME", std::string(runtime)});
  auto run = run_capped_child(std::move(*command), limit, kToolsOutputCap, cancel_);
  if (!run) return std::unexpected(run_failure_text(run.error()));
  // Logs the number of arguments and the size of the output, not their content, which can hold
  // commit messages and project text.
  QB_INFO(kTarget, fmt::format("gsd tools: {} args, exited {}, stdout {} bytes", n,
                               status_text(run->exit_code), run->out.size()));
  // exit_code is empty when a signal ended the child, and an empty optional differs from 0, so
  // that case is a failure too.
  if (run->exit_code != 0) return std::unexpected(stopped_text(*run));
  auto temp = kit_child_temp_dir();
  // Without a temporary folder only a file reference is lost; an answer printed directly is still
  // used.
  if (!temp && run->out.starts_with("@file:"))
    return std::unexpected(
        std::string("refused a router file reference: the temp gsd folder cannot be resolved"));
  return resolve_router_file_reference(run->out, temp ? *temp : fs::path());
}

// Asks for the phases and recommended actions. The history preload is optional: when it cannot be
// prepared, the question is asked without it, and the log line says which way it went.
RouterResult<ManagerAnswer> NodeRouterRunner::init_manager(const fs::path& project,
                                                           std::string_view runtime) {
  auto preload = prepare_history_preload();
  if (!preload && !preload.error().empty())
    QB_WARN(kTarget, fmt::format("gsd router: history preload not used ({})", preload.error()));
  auto node = require_node_24();
  if (!node) return std::unexpected(node.error());
  const fs::path tools = root_ / "bin" / "gsd-tools.cjs";
  if (!is_file(tools))
    return std::unexpected(std::string("the GSD tools script is missing from the installed copy"));
  const auto started = std::chrono::steady_clock::now();
  auto command = node_command(*node);
  if (!command) return std::unexpected(command.error());
  if (preload) {
    // -r has to come before the script path, because Node hands everything after the script to the
    // script itself.
    command->args = {"-r", preload->script.string()};
    command->env.push_back({"QUILLBARK_GSD_HISTORY_PRELOAD", "on"});
    command->env.push_back({"QUILLBARK_GSD_HISTORY_CACHE", preload->cache.string()});
  } else {
    command->env.push_back({"QUILLBARK_GSD_HISTORY_PRELOAD", std::nullopt});
    command->env.push_back({"QUILLBARK_GSD_HISTORY_CACHE", std::nullopt});
  }
  for (std::string_view a : {std::string_view(tools.native()), std::string_view("init"),
                             std::string_view("manager"), std::string_view("--raw")})
    command->args.emplace_back(a);
  command->cwd = project;
  command->env.push_back({"GSD_RUNTIME", std::string(runtime)});
  command->env.push_back({"GSD_JSON_ERRORS", "1"});
  auto run = run_capped_child(std::move(*command), kLongQuestionSeconds, kToolsOutputCap, cancel_);
  if (!run) return std::unexpected(run_failure_text(run.error()));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  QB_INFO(
      kTarget,
      fmt::format("gsd router: init manager exited {}, stdout {} bytes, {} ms, history preload {}",
                  status_text(run->exit_code), run->out.size(), ms, preload ? "on" : "off"));
  // Checked before decoding, so text from a failed run is never read as an answer.
  if (run->exit_code != 0) return std::unexpected(stopped_text(*run));
  auto temp = kit_child_temp_dir();
  auto text = resolve_router_file_reference(run->out, temp ? *temp : fs::path());
  if (!text) return std::unexpected(text.error());
  return decode_manager_answer(*text);
}

// Runs the kit's formatter module through an inline script, without a project folder. The text is
// an argument of its own and not part of the script's source, so quotes in it need no escaping.
RouterResult<std::string> NodeRouterRunner::format_slash(std::string_view text,
                                                         std::string_view runtime) {
  auto node = require_node_24();
  if (!node) return std::unexpected(node.error());
  const fs::path module = root_ / "bin" / "lib" / "runtime-slash.cjs";
  if (!is_file(module))
    return std::unexpected(std::string("the GSD formatter is missing from the installed copy"));
  auto command = node_command(*node);
  if (!command) return std::unexpected(command.error());
  command->args = {"-e", std::string(kFormatterScript), module.string(), std::string(text),
                   std::string(runtime)};
  auto run =
      run_capped_child(std::move(*command), kShortQuestionSeconds, kInlineOutputCap, cancel_);
  if (!run) return std::unexpected(run_failure_text(run.error()));
  if (run->exit_code != 0)
    return std::unexpected("the GSD formatter stopped with status " + status_text(run->exit_code));
  return trim(run->out);
}

// Asks which hooks apply to an event. The answer must be an object with an activeHooks array, and
// one malformed hook refuses it all.
RouterResult<std::vector<ActiveHook>> NodeRouterRunner::active_hooks(const fs::path& project,
                                                                     std::string_view event,
                                                                     std::string_view runtime) {
  if (!valid_hook_event(event))
    return std::unexpected(std::string("refused a hook event name with an unexpected character"));
  auto out = run_gsd_tools(project, runtime, {"loop", "render-hooks", std::string(event), "--raw"},
                           kLongQuestionSeconds);
  if (!out) return std::unexpected(out.error());
  constexpr std::string_view kBad =
      "GSD answered the hook question with text that is not the expected JSON";
  auto v = parse_strict(trim(*out));
  if (!v || !v->is_object()) return std::unexpected(std::string(kBad));
  const bj::value* hooks = v->get_object().if_contains("activeHooks");
  if (!hooks || !hooks->is_array()) return std::unexpected(std::string(kBad));
  std::vector<ActiveHook> result;
  for (const bj::value& h : hooks->get_array()) {
    if (!h.is_object()) return std::unexpected(std::string(kBad));
    const bj::value* cap = h.get_object().if_contains("capId");
    const bj::value* when = h.get_object().if_contains("when");
    if (!cap || !cap->is_string()) return std::unexpected(std::string(kBad));
    // `when` may be missing or null, and both become an empty string; capId has no such default.
    if (when && !when->is_null() && !when->is_string()) return std::unexpected(std::string(kBad));
    result.push_back({std::string(cap->get_string()),
                      when && when->is_string() ? std::string(when->get_string()) : ""});
  }
  return result;
}

// `block` is required, because a default would either open or close the gate without the kit
// having said so. phaseLookupFailed may be missing and then reads as false.
RouterResult<UiGateAnswer> NodeRouterRunner::ui_plan_gate(const fs::path& project,
                                                          std::string_view phase,
                                                          std::string_view runtime) {
  if (!check_phase_id(phase))
    return std::unexpected(std::string("refused a phase id with an unexpected character"));
  auto out = run_gsd_tools(project, runtime, {"check", "ui-plan-gate", std::string(phase), "--raw"},
                           kLongQuestionSeconds);
  if (!out) return std::unexpected(out.error());
  auto v = parse_loose(trim(*out));
  if (!v)
    return std::unexpected(
        std::string("GSD answered the UI gate question with text that is not the expected JSON"));
  auto block = bool_member(*v, "block");
  if (!block) return std::unexpected(std::string("GSD's UI gate answer has no block value"));
  return UiGateAnswer{*block, bool_member(*v, "phaseLookupFailed").value_or(false)};
}

// Each member is optional: an answer that parses but lacks them gives unset texts and has_research
// false, so callers must handle a missing phase_dir.
RouterResult<PlanPhaseInfo> NodeRouterRunner::plan_phase_info(const fs::path& project,
                                                              std::string_view phase,
                                                              std::string_view runtime) {
  if (!check_phase_id(phase))
    return std::unexpected(std::string("refused a phase id with an unexpected character"));
  auto out = run_gsd_tools(project, runtime, {"init", "plan-phase", std::string(phase), "--raw"},
                           kLongQuestionSeconds);
  if (!out) return std::unexpected(out.error());
  auto v = parse_loose(trim(*out));
  if (!v)
    return std::unexpected(std::string(
        "GSD answered the plan-phase question with text that is not the expected JSON"));
  return PlanPhaseInfo{string_field(*v, "phase_dir"),
                       bool_member(*v, "has_research").value_or(false),
                       string_field(*v, "padded_phase")};
}

// Reads auto-advance settings through the kit's config loader instead of the tools script. The
// checks run from outside in: exit code, JSON, the degraded flag with its reason, and only then
// the two values.
RouterResult<AutoModeAnswer> NodeRouterRunner::resolved_config(const fs::path& project,
                                                               std::string_view runtime) {
  auto node = require_node_24();
  if (!node) return std::unexpected(node.error());
  const fs::path module = root_ / "bin" / "lib" / "config-loader.cjs";
  if (!is_file(module))
    return std::unexpected(std::string("the GSD config reader is missing from the installed copy"));
  auto command = node_command(*node);
  if (!command) return std::unexpected(command.error());
  command->args = {"-e", std::string(kConfigScript), module.string(), project.string()};
  command->cwd = project;
  command->env.push_back({"GSD_RUNTIME", std::string(runtime)});
  auto run =
      run_capped_child(std::move(*command), kShortQuestionSeconds, kInlineOutputCap, cancel_);
  if (!run) return std::unexpected(run_failure_text(run.error()));
  if (run->exit_code != 0) {
    std::string last;
    std::string_view err = run->err;
    std::size_t start = 0;
    // Keeps the last nonempty line, as warnings may precede the actual error: "note\nfailed\n"
    // yields "failed".
    while (start <= err.size()) {
      std::size_t nl = err.find('\n', start);
      std::string line = trim(err.substr(start, nl == err.npos ? err.npos : nl - start));
      if (!line.empty()) last = line;
      if (nl == err.npos) break;
      start = nl + 1;
    }
    if (!last.empty()) return std::unexpected("the GSD config reader stopped: " + last);
    return std::unexpected("the GSD config reader stopped with status " +
                           status_text(run->exit_code));
  }
  auto v = parse_loose(trim(run->out));
  if (!v)
    return std::unexpected(std::string("GSD's config reader answered with text that is not JSON"));
  auto degraded = bool_member(*v, "degraded");
  if (!degraded)
    return std::unexpected(std::string("GSD's answer has no true or false value for degraded"));
  if (*degraded) {
    std::string reason;
    if (const bj::value* r = v->is_object() ? v->get_object().if_contains("reason") : nullptr;
        r && r->is_string())
      reason = std::string(r->get_string());
    // Only these two reasons refuse the answer, since the file's settings are then unknown. With
    // any other reason the loader's values are still used.
    if (reason == "config_unparseable" || reason == "config_unreadable")
      return std::unexpected(fmt::format(
          "GSD cannot read .planning/config.json ({}), so Quillbark cannot tell whether GSD "
          "auto-advance is on",
          reason));
  }
  return auto_members(*v);
}

// Asks the tools script for the same pair of values as resolved_config, but gets no degraded flag,
// so it cannot report an unreadable config file on its own.
RouterResult<AutoModeAnswer> NodeRouterRunner::auto_mode(const fs::path& project,
                                                         std::string_view runtime) {
  auto out =
      run_gsd_tools(project, runtime, {"check", "auto-mode", "--raw"}, kShortQuestionSeconds);
  if (!out) return std::unexpected(out.error());
  auto v = parse_loose(trim(*out));
  if (!v)
    return std::unexpected(
        std::string("GSD answered the auto-mode question with text that is not JSON"));
  return auto_members(*v);
}

// Returns the kit's output as printed, so a caller comparing it with "true" must allow for
// surrounding whitespace.
RouterResult<std::string> NodeRouterRunner::config_get(const fs::path& project,
                                                       std::string_view key,
                                                       std::string_view runtime) {
  if (!valid_config_key(key, false))
    return std::unexpected(
        std::string("refused a GSD config key Quillbark does not read or change"));
  return run_gsd_tools(project, runtime, {"config-get", std::string(key)}, kShortQuestionSeconds);
}

// Checked against the shorter list of writable keys. The value goes out as the word "true" or
// "false".
RouterResult<std::string> NodeRouterRunner::config_set(const fs::path& project,
                                                       std::string_view key, bool value,
                                                       std::string_view runtime) {
  if (!valid_config_key(key, true))
    return std::unexpected(
        std::string("refused a GSD config key Quillbark does not read or change"));
  return run_gsd_tools(project, runtime, {"config-set", std::string(key), value ? "true" : "false"},
                       kShortQuestionSeconds);
}

// Removes a phase and reports what the kit renamed. It is held to digits and dots, narrower than
// check_phase_id, because this command changes the project. By the time the answer is decoded the
// removal may have happened, so a decoding failure does not mean that nothing changed.
RouterResult<PhaseRemoveAnswer> NodeRouterRunner::phase_remove(const fs::path& project,
                                                               std::string_view phase_id,
                                                               std::string_view runtime) {
  if (!is_dotted_digits(phase_id))
    return std::unexpected(std::string("refused a phase id that is not dotted digits"));
  auto out = run_gsd_tools(project, runtime, {"phase.remove", std::string(phase_id)},
                           kLongQuestionSeconds);
  if (!out) return std::unexpected(out.error());
  constexpr std::string_view kBad = "GSD's phase remove answer is not the JSON Quillbark expects";
  auto v = parse_strict(trim(*out));
  if (!v || !v->is_object()) return std::unexpected(std::string(kBad));
  const bj::object& o = v->get_object();
  PhaseRemoveAnswer a;
  // Any JSON type is accepted and kept as text: "3" and 3 both give "3".
  if (const bj::value* r = o.if_contains("removed"); r && !r->is_null())
    a.removed = r->is_string() ? std::string(r->get_string()) : bj::serialize(*r);
  bool bad = false;
  a.directory_deleted = opt_string(o.if_contains("directory_deleted"), bad);
  auto dirs = pair_list(o.if_contains("renamed_directories"));
  auto files = pair_list(o.if_contains("renamed_files"));
  a.renamed_file_collisions = string_list(o.if_contains("renamed_file_collisions"), bad);
  auto roadmap = opt_bool(o.if_contains("roadmap_updated"), bad);
  auto state = opt_bool(o.if_contains("state_updated"), bad);
  // Tested after all readers have run: `bad` covers the flag-based ones, while the two pair lists
  // signal through their own optionals.
  if (bad || !dirs || !files) return std::unexpected(std::string(kBad));
  a.renamed_directories = std::move(*dirs);
  a.renamed_files = std::move(*files);
  a.roadmap_updated = roadmap.value_or(false);
  a.state_updated = state.value_or(false);
  return a;
}

// Checks the message and both path lists before any child starts. A returned answer is not proof
// of a commit: the kit can answer properly with committed false, and the reason, failures and
// error members then say why.
RouterResult<CommitAnswer> NodeRouterRunner::commit(const fs::path& project,
                                                    std::string_view message,
                                                    const std::vector<std::string>& files,
                                                    const std::vector<std::string>& removed,
                                                    std::string_view runtime) {
  const std::size_t chars = scalar_count(message);
  // The limit counts characters and not bytes, so 120 letters "é", 240 bytes, are accepted.
  if (chars == 0 || chars > 120 || has_control_chars(message))
    return std::unexpected(std::string(
        "refused a commit message that is empty, too long or holds a control character"));
  if (files.empty()) return std::unexpected(std::string("refused a commit with no file list"));
  for (const auto* list : {&files, &removed})
    for (const std::string& p : *list)
      if (!valid_commit_path(p))
        return std::unexpected(
            std::string("refused a commit path that is not a relative path under .planning/"));
  // Paths are compared as exact text. One in both lists would ask for a file to be added and
  // removed in the same commit.
  for (const std::string& p : files)
    if (std::ranges::find(removed, p) != removed.end())
      return std::unexpected(std::string("refused a commit path that is in both lists"));
  // Each flag takes the paths that follow it, so the removed paths must come after their own flag.
  // The message is a single argument, spaces included.
  std::vector<std::string> args{"commit", std::string(message), "--files"};
  args.insert(args.end(), files.begin(), files.end());
  if (!removed.empty()) {
    args.push_back("--files-removed");
    args.insert(args.end(), removed.begin(), removed.end());
  }
  auto out = run_gsd_tools(project, runtime, std::move(args), kLongQuestionSeconds);
  if (!out) return std::unexpected(out.error());
  constexpr std::string_view kBad = "GSD's commit answer is not the JSON Quillbark expects";
  auto v = parse_strict(trim(*out));
  if (!v || !v->is_object()) return std::unexpected(std::string(kBad));
  const bj::object& o = v->get_object();
  bool bad = false;
  CommitAnswer a;
  // A wrong type also yields false here, but it sets `bad`, so that default never reaches the
  // caller.
  a.committed = opt_bool(o.if_contains("committed"), bad).value_or(false);
  a.hash = opt_string(o.if_contains("hash"), bad);
  a.reason = opt_string(o.if_contains("reason"), bad);
  a.skipped = opt_bool(o.if_contains("skipped"), bad).value_or(false);
  a.skipped_files = string_list(o.if_contains("skipped_files"), bad);
  a.failures = string_list(o.if_contains("failures"), bad);
  a.error = opt_string(o.if_contains("error"), bad);
  if (bad) return std::unexpected(std::string(kBad));
  return a;
}

// The first character must be a letter or digit, so an id like "-3" cannot be taken for an option
// by the script that receives it. "03.1-a" passes.
bool check_phase_id(std::string_view p) {
  if (p.empty() || p.size() > 32) return false;
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(p.front())) return false;
  return std::all_of(p.begin() + 1, p.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// `group` says whether the current group has a digit yet. "3.1" takes it through true, false, true
// and passes; "3." ends on false, and ".3" and "3..1" meet a dot while it is false.
bool is_dotted_digits(std::string_view t) {
  if (t.empty() || t.size() > 16) return false;
  bool group = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      group = true;
    } else if (c == '.' && group) {
      group = false;
    } else {
      return false;
    }
  }
  return group;
}

// Tabs and line breaks count as control characters, so a text that passes is a single line. "é" is
// C3 A9 and passes.
bool has_control_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x1F || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 .. C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

namespace {

// One instance is shared by the whole recursion, so the folder count limits the entire tree and
// not each branch.
struct Walk {
  std::size_t folders = 0;
  std::map<std::string, std::string> digests;
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Text that the repair leaves unchanged was valid to begin with.
bool valid_utf8(std::string_view s) {
  return process::repair_utf8(s) == s;
}

// Visits .planning at depth 0 and folders down to depth 3, so .planning/a/b/c/config.json is found
// and one level deeper is not. At 5000 folders it stops descending without an error. A folder that
// cannot be opened adds nothing.
RouterResult<void> walk_folder(const fs::path& folder, const std::string& rel, int depth, Walk& w) {
  if (w.folders >= 5000) return {};
  ++w.folders;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory order is unspecified; sorting makes the same folders count towards the limit on each
  // walk of an unchanged tree.
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!valid_utf8(name)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // Links are skipped, so the walk cannot leave .planning or run in a circle.
    if (S_ISLNK(st.st_mode)) continue;
    const std::string child_rel = rel + "/" + name;
    if (S_ISREG(st.st_mode) && ascii_iequals(name, "config.json")) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string content;
      if (in) content.assign(std::istreambuf_iterator<char>(in), {});
      // Reported as an error and not skipped, because a missing entry would look the same as a
      // deleted config file.
      if (!in && !in.eof())
        return std::unexpected(fmt::format("cannot read {}: {}", child_rel, std::strerror(errno)));
      w.digests[child_rel] = sha256_hex(content);
    } else if (S_ISDIR(st.st_mode) && depth < 3) {
      if (auto r = walk_folder(entry.path(), child_rel, depth + 1, w); !r) return r;
    }
  }
  return {};
}

}  // namespace

// Maps each config.json below the folder, by its ".planning/..." path, to the SHA-256 of its
// bytes. Comparing two results shows added, removed and changed files; a folder that does not
// exist gives an empty map.
RouterResult<std::map<std::string, std::string>> planning_config_fingerprint(
    const fs::path& planning) {
  Walk w;
  if (auto r = walk_folder(planning, ".planning", 0, w); !r) return std::unexpected(r.error());
  return std::move(w.digests);
}

// parse_backlog_move_step compares against this text byte for byte, so after any change of
// wording, steps written earlier are no longer recognized.
std::string backlog_move_step_note(std::string_view n) {
  return fmt::format(
      "(Quillbark: this is step 1 of moving phase {0} to the backlog. In step 2, Quillbark removes "
      "phase {0} from the milestone, so the same title in the roadmap now is expected and is not a "
      "duplicate. The description is the quoted title only. Do not ask. Do not skip.)",
      n);
}

// Recognizes only a step built around backlog_move_step_note: prefix, capture --backlog, a quoted
// title, then the note. Anything else gives nothing, so an ordinary capture command is not
// mistaken for a move.
std::optional<BacklogMoveStep> parse_backlog_move_step(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && (t.front() == '/' || t.front() == '$')) t.remove_prefix(1);
  if (t.size() < 4 || !ascii_iequals(t.substr(0, 3), "gsd") || (t[3] != ':' && t[3] != '-'))
    return std::nullopt;
  t.remove_prefix(4);
  constexpr std::string_view kCapture = "capture --backlog \"";
  if (!t.starts_with(kCapture)) return std::nullopt;
  t.remove_prefix(kCapture.size());
  // The title ends at the first quote followed by a space. The quote test below then refuses a
  // title with another quote inside it.
  const std::size_t close = t.find("\" ");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view title = t.substr(0, close);
  if (title.empty() || scalar_count(title) > 200 || has_control_chars(title)) return std::nullopt;
  if (std::isspace(static_cast<unsigned char>(title.front())) ||
      std::isspace(static_cast<unsigned char>(title.back())))
    return std::nullopt;
  // These characters keep a special meaning inside double quotes in a shell, so a title holding
  // one could not be taken literally there.
  if (title.find_first_of("\"$\\`") != std::string_view::npos) return std::nullopt;
  std::string_view rest = t.substr(close + 2);
  constexpr std::string_view kLead = "(Quillbark: this is step 1 of moving phase ";
  if (!rest.starts_with(kLead)) return std::nullopt;
  std::string_view after = rest.substr(kLead.size());
  std::size_t digits = 0;
  while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
  // One to four digits without a leading zero: "12" passes; "0", "012" and "12345" do not. Testing
  // digits == 0 first keeps front() off an empty text.
  if (digits == 0 || digits > 4 || after.front() == '0') return std::nullopt;
  const std::string phase(after.substr(0, digits));
  // Rebuilding the note from the number just read checks the rest in one step: the second mention
  // must name the same phase, and nothing may follow the closing parenthesis.
  if (rest != backlog_move_step_note(phase)) return std::nullopt;
  return BacklogMoveStep{std::string(title), phase};
}

}  // namespace qb::gsd
