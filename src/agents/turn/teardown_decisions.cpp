/*
 * Fills in a turn's decision from a JSON record kept inside the project, or says in the decision's
 * detail why that record could not be used. hydrate_decision_reference resolves the project root,
 * runs the file read through rt::run_blocking, merges the result and writes the trace. The read
 * goes down folder by folder on open descriptors and reports a failure as a ReferenceRule, which
 * the merge turns into a sentence and the trace into a fixed name. Decisions are also serialised
 * here with a stable key order and given a key for comparison.
 */
#include "agents/turn/teardown_decisions.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <cerrno>
#include <map>
#include <utility>

#include "board/board_helpers.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/text.h"
#include "util/uuid.h"

namespace qb::agents::turn {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillbark::agents::turn";

// Owns one descriptor for a scope, so an early return in read_decision_reference closes whatever
// was opened up to then. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Counts UTF-8 characters by leaving out continuation bytes, whose top two bits are 10. "aé" is
// the three bytes 61 C3 A9 and counts as 2.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// An absent key gives nullopt and leaves `wrong` alone; a value of another type, JSON null
// included, also gives nullopt but raises `wrong`. The flag is never lowered here, so a caller can
// share one across several lookups and test it once.
std::optional<std::string> text_member(const boost::json::object& o, std::string_view key,
                                       bool& wrong) {
  const auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    wrong = true;
    return std::nullopt;
  }
  return std::string(v->as_string());
}

std::expected<StoredReference, ReferenceRule> parse_reference(std::string_view bytes) {
  auto parsed = json::parse(bytes, {.max_depth = 128, .reject_duplicates = true});
  if (!parsed || !parsed->is_object()) return std::unexpected(ReferenceRule::Unparseable);
  const auto& o = parsed->as_object();
  bool wrong = false;
  auto role = text_member(o, "role", wrong);
  auto summary = text_member(o, "summary", wrong);
  auto detail = text_member(o, "detail", wrong);
  auto impact = text_member(o, "impact", wrong);
  // Keeps a missing list apart from an empty one: "refs": [] gives an engaged, empty vector that
  // later replaces the decision's own refs, while no "refs" key leaves those as they are.
  std::optional<std::vector<std::string>> refs;
  if (const auto* list = o.if_contains("refs")) {
    if (!list->is_array()) return std::unexpected(ReferenceRule::Unparseable);
    refs.emplace();
    for (const auto& element : list->as_array()) {
      if (!element.is_string()) return std::unexpected(ReferenceRule::Unparseable);
      refs->emplace_back(element.as_string());
    }
  }
  // The role must be there as a string although it is not carried into the result. A missing
  // impact is accepted, an impact of the wrong type is not.
  if (wrong || !role || !summary || !detail) return std::unexpected(ReferenceRule::Unparseable);
  // One blank text is fine, since apply_decision_reference fills the gap from the other one. With
  // both blank there would be nothing to fill from.
  if (blank(*summary) && blank(*detail)) return std::unexpected(ReferenceRule::Unparseable);
  return StoredReference{.summary = std::move(*summary),
                         .detail = std::move(*detail),
                         .impact = std::move(impact),
                         .refs = std::move(refs)};
}

// The folder `name` below `dir`, never through a link.
std::expected<int, ReferenceRule> open_folder(int dir, const char* name) {
  // O_NOFOLLOW and O_DIRECTORY make the open fail on a link or a plain file with this name. That
  // ends as Uncontained, as does any error other than a missing entry.
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ENOENT) return std::unexpected(ReferenceRule::Absent);
  return std::unexpected(ReferenceRule::Uncontained);
}

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(first_utf8_chars(text, n));
}

// The map iterates in byte order of its keys and the JSON object keeps insertion order, so the
// serialised text does not depend on the order in which members were added.
boost::json::object sorted(std::map<std::string, boost::json::value> members) {
  boost::json::object out;
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

}  // namespace

std::string_view reference_rule_name(ReferenceRule rule) {
  switch (rule) {
    case ReferenceRule::IdRejected:
      return "reference_id_rejected";
    case ReferenceRule::Uncontained:
      return "reference_uncontained";
    case ReferenceRule::Absent:
      return "reference_absent";
    case ReferenceRule::Unreadable:
      return "reference_unreadable";
    case ReferenceRule::TooLarge:
      return "reference_too_large";
    case ReferenceRule::Unparseable:
      return "reference_unparseable";
  }
  // Each enumerator returns above, so only a value outside the enum gets here.
  return "reference_unreadable";
}

std::string reference_rule_sentence(ReferenceRule rule, std::string_view id) {
  const std::string ref(id);
  switch (rule) {
    case ReferenceRule::IdRejected:
      return "The reference " + ref + " is not a valid record id.";
    case ReferenceRule::Uncontained:
      return "The records folder for " + ref + " is not inside this project.";
    case ReferenceRule::Absent:
      return "The record for " + ref + " is missing.";
    case ReferenceRule::Unreadable:
      return "The record for " + ref + " could not be read.";
    case ReferenceRule::TooLarge:
      return "The record for " + ref + " is too large to read.";
    case ReferenceRule::Unparseable:
      return "The record for " + ref + " is damaged.";
  }
  return {};
}

// Only digits, a to f and hyphens pass, so an accepted id holds no slash or dot and the file name
// built from it stays a single path component. Upper-case hex is rejected.
bool valid_reference_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Groups of 8-4-4-4-12 digits put the hyphens at 8, 13, 18 and 23: 32 digits and 4 hyphens
    // make the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::expected<StoredReference, ReferenceRule> read_decision_reference(const fs::path& root,
                                                                      std::string_view id) {
  if (!valid_reference_id(id)) return std::unexpected(ReferenceRule::IdRejected);
  std::error_code ec;
  // Links in the root path itself are resolved here, and a root that does not exist fails. The
  // rule against links applies from the root downwards.
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(ReferenceRule::Uncontained);
  const Fd top(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return std::unexpected(ReferenceRule::Uncontained);
  auto state = open_folder(top.get(), ".quillbark");
  if (!state) return std::unexpected(state.error());
  const Fd state_fd(*state);
  auto records = open_folder(state_fd.get(), "decisions");
  if (!records) return std::unexpected(records.error());
  const Fd records_fd(*records);
  const std::string name = std::string(id) + ".json";
  // Opened once: what is checked below is the file that is read.
  const Fd file(
      ::openat(records_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // errno must be read before another call can change it. A link in the file's place ends as
  // Unreadable.
  if (file.get() < 0)
    return std::unexpected(errno == ENOENT ? ReferenceRule::Absent : ReferenceRule::Unreadable);
  struct stat st {};
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; this test then turns away
  // whatever is not a regular file.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(ReferenceRule::Unreadable);
  // The cap itself is allowed: 2097152 bytes pass, 2097153 are TooLarge.
  if (static_cast<std::uint64_t>(st.st_size) > kReferenceFileCap)
    return std::unexpected(ReferenceRule::TooLarge);
  std::string bytes;
  bytes.resize(kReferenceFileCap);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so this goes on until end of file or a full
  // buffer. The buffer's size bounds the read even if the file grows after fstat.
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReferenceRule::Unreadable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return parse_reference(bytes);
}

Hydration apply_decision_reference(TurnDecisionRecord decision,
                                   const std::expected<StoredReference, ReferenceRule>& record,
                                   std::size_t detail_cap) {
  Hydration out;
  const std::string id = decision.reference_id.value_or("");
  if (record) {
    // Cut first, so that the character count and a summary taken from the detail both describe the
    // shortened text.
    const std::string detail = first_chars(record->detail, detail_cap);
    out.detail_chars = char_count(detail);
    // The turn's own summary wins unless it is blank; its own detail, by contrast, is replaced
    // whenever the record was read.
    if (blank(decision.summary))
      decision.summary =
          !blank(record->summary) ? record->summary : first_chars(detail, kReferenceSummaryChars);
    decision.detail = !blank(detail) ? detail : record->summary;
    if (record->impact) decision.impact = record->impact;
    if (record->refs) decision.refs = record->refs;
    out.decision = std::move(decision);
    return out;
  }
  out.failed = record.error();
  const std::string sentence = reference_rule_sentence(record.error(), id);
  const std::string_view own = trim_white_space(decision.detail);
  // The turn's own detail is kept only if it says more than the summary. Summary "Use A" with
  // detail " Use A " leaves the sentence alone; detail "Use A because B" follows the sentence
  // after an empty line.
  if (!own.empty() && own != trim_white_space(decision.summary))
    decision.detail = sentence + "\n\n" + std::string(own);
  else
    decision.detail = sentence;
  if (blank(decision.summary)) decision.summary = first_chars(sentence, kReferenceSummaryChars);
  out.decision = std::move(decision);
  return out;
}

rt::Task<TurnDecisionRecord> hydrate_decision_reference(
    TurnDecisionRecord decision, std::shared_ptr<const ManagedState> app, std::string project_id,
    std::size_t detail_cap, std::shared_ptr<decision_trace::SessionLog> session_trace,
    std::string session_id, bool already_recorded) {
  if (!decision.reference_id) co_return decision;
  fs::path root;
  auto registry = app ? app->get<db::PoolRegistry>() : nullptr;
  // Starts as a failure, so a missing registry takes the same path as a failed lookup.
  Result<fs::path> resolved = fail(ErrorKind::NotFound, "DbInstances not registered");
  if (registry) resolved = co_await course::resolve_project_root(registry, project_id);
  if (resolved) {
    root = *resolved;
  } else {
    QB_WARN(kTarget,
            "hydrate_decision_reference: root resolution failed; routing to the "
            "unresolvable-reference failure path",
            {"project_id", project_id}, {"error", resolved.error().message()});
    // This relative name with a fresh UUID should match no existing path, so fs::canonical fails
    // in the read and the decision gets the Uncontained sentence without a second failure path.
    root = ".quillbark-root-resolution-failed-" + new_uuid_v4();
  }
  const std::string id = *decision.reference_id;
  // Captures copies, so the job does not depend on this coroutine's own variables.
  auto job = [root, id] { return read_decision_reference(root, id); };
  auto ran = co_await rt::run_blocking(std::move(job));
  const std::expected<StoredReference, ReferenceRule> record =
      ran ? std::move(*ran) : std::unexpected(ReferenceRule::Unreadable);
  Hydration hydrated = apply_decision_reference(std::move(decision), record, detail_cap);
  // Only the traces are skipped for an id seen before; the decision has been hydrated either way.
  if (!already_recorded) {
    const std::string shown_id = first_chars(id, kReferenceIdTraceChars);
    boost::json::object trace;
    std::string subtype;
    if (hydrated.failed) {
      subtype = "decision_reference_failed";
      trace = {{"rule", reference_rule_name(*hydrated.failed)},
               {"reference_id", shown_id},
               {"project_id", project_id}};
    } else {
      subtype = "decision_reference_resolved";
      trace = {{"reference_id", shown_id},
               {"project_id", project_id},
               {"detail_chars", hydrated.detail_chars}};
    }
    decision_trace::record_decision_trace(subtype, trace);
    if (session_trace)
      decision_trace::append_session_decision(*session_trace, session_id, subtype, trace);
  }
  co_return std::move(hydrated.decision);
}

std::string decision_payload_json(std::string_view role, const TurnDecisionRecord& decision) {
  std::map<std::string, boost::json::value> members{
      {"role", boost::json::value(role)},
      {"summary", boost::json::value(decision.summary)},
      {"detail", boost::json::value(decision.detail)}};
  if (decision.impact) members["impact"] = boost::json::value(*decision.impact);
  if (decision.refs) {
    boost::json::array refs;
    for (const auto& ref : *decision.refs) refs.emplace_back(ref);
    members["refs"] = std::move(refs);
  }
  return boost::json::serialize(sorted(std::move(members)));
}

// The separator keeps the field boundaries apart: summary "ab" with detail "c" differs from "a"
// with "bc". Impact and refs take no part, so decisions that differ only there share a key.
std::string decision_key(const TurnDecisionRecord& decision) {
  return decision.summary + '\x1f' + decision.detail + '\x1f' + decision.reference_id.value_or("");
}

}  // namespace qb::agents::turn
