/*
 * Builds the JSON payloads of two ledger rows and writes them, and brings touched paths into a
 * form that can be compared with project-relative ones. Each writer passes its record to the
 * matching payload builder, serializes the object and awaits the ledger write. Both rows carry the
 * same event type and actor, so the payload's "arm" field tells them apart. The builders do not
 * relativize paths: those are recorded as the caller spelled them, apart from trimming and the
 * size limits. The functions share no state.
 */
#include "agents/turn/teardown_provenance.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json.hpp>

#include <utility>

#include "agents/orchestration/orchestration_state.h"
#include "agents/orchestration/project_reads.h"
#include "util/git_cmd/status_readers.h"
#include "util/text.h"

namespace qb::agents::turn {

namespace {

// Trimming comes before the cut, so leading white space does not use up the 300 bytes.
std::string clip(std::string_view text) {
  return git::clip_to_char_boundary(trim_white_space(text), kClipBytes);
}

boost::json::value text_or_null(const std::optional<std::string>& text) {
  auto clipped = clip_text_300(text);
  if (!clipped) return nullptr;
  return boost::json::value(*clipped);
}

boost::json::array array_of(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

std::string slashes(std::string_view text) {
  std::string out(trim_white_space(text));
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace

std::optional<std::string> clip_text_300(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return clip(*text);
}

std::vector<std::string> clip_list_300(const std::vector<std::string>& texts, std::size_t limit) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < texts.size() && i < limit; ++i) out.push_back(clip(texts[i]));
  return out;
}

// Cards past the 50th are left out without a flag; only the touched paths have one.
boost::json::object turn_provenance_payload(const TurnProvenance& record) {
  boost::json::array touched;
  bool truncated = record.touched.size() > kProvenanceTouched;
  for (std::size_t i = 0; i < record.touched.size() && i < kProvenanceTouched; ++i) {
    const std::string_view path = trim_white_space(record.touched[i]);
    // An overlong path is dropped whole, since a shortened one would name a different file. It
    // still uses one of the 200 places: 200 paths with one overlong give 199 entries and
    // touched_truncated true.
    if (path.size() > kClipBytes) {
      truncated = true;
      continue;
    }
    touched.emplace_back(path);
  }
  boost::json::object payload;
  payload["arm"] = "turn-provenance";
  payload["cards"] = array_of(clip_list_300(record.cards, kProvenanceCards));
  payload["head_after"] = text_or_null(record.head_after);
  payload["head_before"] = text_or_null(record.head_before);
  payload["outcome"] = record.outcome;
  payload["root"] = clip(record.root);
  payload["touched"] = std::move(touched);
  payload["touched_truncated"] = truncated;
  return payload;
}

boost::json::object partial_commit_payload(const PartialCommit& record) {
  boost::json::object payload;
  payload["arm"] = "partial-commit";
  payload["cards"] = array_of(clip_list_300(record.cards, kPartialCards));
  payload["note"] = "touched-paths-not-committed";
  payload["role"] = clip(record.role);
  payload["stranded"] = array_of(clip_list_300(record.stranded, kPartialStranded));
  // The flag speaks of the number of paths alone: 200 give false, 201 give true.
  payload["stranded_truncated"] = record.stranded.size() > kPartialStranded;
  return payload;
}

std::optional<std::string> relativize_touched_path(std::string_view path, std::string_view folder) {
  std::string rel = slashes(path);
  if (rel.empty()) return std::nullopt;
  std::string base = slashes(folder);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The "/" after the prefix must match too: with folder "/work/app/", "/work/app/src/a.cpp"
  // becomes "src/a.cpp", while "/work/app2/a.cpp" stays absolute and is refused below.
  if (!base.empty() && rel.size() > base.size() && rel.starts_with(base) && rel[base.size()] == '/')
    rel.erase(0, base.size() + 1);
  while (rel.starts_with("./")) rel.erase(0, 2);
  // Checked after the "./" removal, because ".//etc" turns into "/etc" only there.
  if (rel.empty() || rel.front() == '/') return std::nullopt;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (rel.size() >= 2 && letter(rel[0]) && rel[1] == ':') return std::nullopt;
  std::size_t at = 0;
  // Only a whole ".." segment refuses the path, so "a..b/c" passes, but "a/../b" is refused
  // although it stays inside.
  while (at <= rel.size()) {
    std::size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    if (std::string_view(rel).substr(at, end - at) == "..") return std::nullopt;
    at = end + 1;
  }
  return rel;
}

// The set must hold paths in the form relativize_touched_path returns, as the comparison is exact.
// A path that cannot be made relative counts as not in the set.
bool touched_path_in_set(std::string_view path, std::string_view folder,
                         const std::set<std::string>& relative_paths) {
  auto rel = relativize_touched_path(path, folder);
  return rel && relative_paths.contains(*rel);
}

rt::Task<void> write_turn_provenance(std::shared_ptr<const ManagedState> app,
                                     std::string project_id, TurnProvenance record) {
  std::string payload = boost::json::serialize(turn_provenance_payload(record));
  std::string actor = "system";
  co_await write_orchestration_event(std::move(app), std::move(project_id), std::move(actor),
                                     LedgerEventType::Wedge, std::move(payload));
}

rt::Task<void> write_partial_commit_row(std::shared_ptr<const ManagedState> app,
                                        std::string project_id, PartialCommit record) {
  std::string payload = boost::json::serialize(partial_commit_payload(record));
  std::string actor = "system";
  co_await write_orchestration_event(std::move(app), std::move(project_id), std::move(actor),
                                     LedgerEventType::Wedge, std::move(payload));
}

}  // namespace qb::agents::turn
