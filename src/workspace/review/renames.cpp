/*
 * Finds the review of a code item whose folder or files were renamed after the review was written.
 * The renames text is first checked for shape, where one malformed entry voids the whole list, and
 * then for usable names, where a bad entry drops out alone. The surviving entries are walked
 * backwards from the current id to build earlier ids, and the item read tries those in turn once
 * the current id turns out to be absent.
 */
#include "workspace/review/renames.h"

#include <algorithm>

#include <boost/json.hpp>

#include "core/project_files/guarded_write.h"
#include "util/json/parse.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

constexpr std::string_view kRenamesSchema = "quillbark.renames/1";
constexpr std::size_t kMaxFilePairs = 500;

// Accepts names of 1 to 120 bytes that can stand as a single path component, since they end up in
// item ids and so in file names. Separators, wildcards and reserved device stems are refused on
// every platform.
bool is_rename_name(std::string_view name) {
  if (name.empty() || name.size() > 120 || name == "." || name == "..") return false;
  if (!scalar_count(name) || has_control_chars(name)) return false;
  if (name.find_first_of("\"*/:<>?\\|") != std::string_view::npos) return false;
  return !is_reserved_device_stem(name);
}

// An unknown key counts as a different format, so the callers give up on the data instead of
// ignoring the key.
bool only_keys(const boost::json::object& o, std::initializer_list<std::string_view> known) {
  for (const auto& m : o) {
    bool found = false;
    for (auto k : known) found = found || m.key() == k;
    if (!found) return false;
  }
  return true;
}

// A missing key and a value that is not a string both give nullopt.
std::optional<std::string> text_at(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// nullopt: the file is not a renames file at all.
std::optional<RenameEntry> read_entry(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  if (!only_keys(o, {"from", "to", "files", "at", "commit"})) return std::nullopt;
  RenameEntry e;
  auto from = text_at(o, "from");
  auto to = text_at(o, "to");
  const auto* files = o.if_contains("files");
  const auto* at = o.if_contains("at");
  if (!from || !to || files == nullptr || !files->is_array() || at == nullptr) return std::nullopt;
  // The time must be an integer that fits a signed 64-bit value; 5.0 or "5" makes the entry
  // malformed.
  if (at->is_int64()) {
    e.at = at->as_int64();
  } else if (at->is_uint64() && at->as_uint64() <= INT64_MAX) {
    e.at = static_cast<std::int64_t>(at->as_uint64());
  } else {
    return std::nullopt;
  }
  // A missing commit and an explicit null mean the same; any other value that is not a string is
  // malformed.
  if (const auto* commit = o.if_contains("commit"); commit != nullptr && !commit->is_null()) {
    if (!commit->is_string()) return std::nullopt;
    e.commit = std::string(commit->as_string());
  }
  for (const auto& pair : files->as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
        !pair.as_array()[1].is_string()) {
      return std::nullopt;
    }
    e.files.emplace_back(std::string(pair.as_array()[0].as_string()),
                         std::string(pair.as_array()[1].as_string()));
  }
  e.from = std::move(*from);
  e.to = std::move(*to);
  return e;
}

// Exactly 500 file pairs still pass. One bad name in a pair drops the whole entry, not just that
// pair.
bool is_usable(const RenameEntry& e) {
  if (!is_rename_name(e.from) || !is_rename_name(e.to) || e.files.size() > kMaxFilePairs) {
    return false;
  }
  for (const auto& [before, after] : e.files) {
    if (!is_rename_name(before) || !is_rename_name(after)) return false;
  }
  return true;
}

}  // namespace

std::vector<RenameEntry> parse_renames(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicates = true;
  auto parsed = json::parse(text, options);
  if (!parsed || !parsed->is_object()) return {};
  const auto& top = parsed->as_object();
  if (!only_keys(top, {"schema", "pairs"})) return {};
  const auto schema = text_at(top, "schema");
  const auto* pairs = top.if_contains("pairs");
  if (!schema || *schema != kRenamesSchema || pairs == nullptr || !pairs->is_array()) return {};
  std::vector<RenameEntry> all;
  for (const auto& v : pairs->as_array()) {
    auto e = read_entry(v);
    // Returning here discards entries already read, so a half-understood file never yields a
    // partial chain of renames.
    if (!e) return {};
    all.push_back(std::move(*e));
  }
  std::vector<RenameEntry> usable;
  for (auto& e : all) {
    if (is_usable(e)) usable.push_back(std::move(e));
  }
  return usable;
}

std::vector<RenameEntry> read_renames(const std::filesystem::path& root) {
  auto folder = pf::resolve_in_project(root, kStoreFolder);
  if (!folder || !folder->canonical_target) return {};
  auto bytes = pf::read_project_file_capped(*folder, "renames.json", kReviewFileCap);
  if (!bytes) return {};
  return parse_renames(*bytes);
}

std::vector<std::string> rename_candidates(const std::vector<RenameEntry>& entries,
                                           std::string_view id) {
  // The first "__" divides folder from stem, so "a__b__c" is folder "a" and stem "b__c".
  const std::size_t split = id.find("__");
  if (split == std::string_view::npos) return {};
  std::string folder(id.substr(0, split));
  std::string stem(id.substr(split + 2));
  // Marking entries as used ends the walk when renames form a circle, such as a to b and b to a.
  std::vector<bool> used(entries.size(), false);
  std::vector<std::string> out;
  for (std::size_t round = 0; round < entries.size(); ++round) {
    std::size_t found = entries.size();
    // Searching from the end picks the newest unused entry that led to the current folder name.
    for (std::size_t i = entries.size(); i-- > 0;) {
      if (!used[i] && entries[i].to == folder) {
        found = i;
        break;
      }
    }
    if (found == entries.size()) break;
    used[found] = true;
    const auto& entry = entries[found];
    const std::string after = stem + ".md";
    // With id "b__q", an entry from "a" to "b" holding the pair ("p.md", "q.md") gives stem "p"
    // and then candidate "a__p". When no pair matches, the stem stays and only the folder changes.
    for (const auto& [before, renamed] : entry.files) {
      if (renamed == after) {
        stem = before;
        if (stem.ends_with(".md")) stem.resize(stem.size() - 3);
        break;
      }
    }
    folder = entry.from;
    std::string candidate = folder + "__" + stem;
    // An unsafe or repeated candidate is left out of the result, yet folder and stem have already
    // moved on, so the walk continues through it.
    if (is_safe_item_name(candidate) && std::find(out.begin(), out.end(), candidate) == out.end()) {
      out.push_back(std::move(candidate));
    }
  }
  return out;
}

ReadOutcome read_code_item_with_renames(const std::filesystem::path& root, ReviewTool tool,
                                        std::string_view id) {
  ReadOutcome first = read_review_item(root, tool, id);
  if (tool != ReviewTool::Code || first.kind != ReadKind::Absent) return first;
  for (const auto& candidate : rename_candidates(read_renames(root), id)) {
    ReadOutcome earlier = read_review_item(root, ReviewTool::Code, candidate);
    // An unreadable earlier file also ends the search, so the caller learns that a review exists
    // instead of getting an older one. Candidates that are absent or failed are passed over, and
    // when none is left the first absent result stands.
    if (earlier.kind == ReadKind::Item || earlier.kind == ReadKind::Unreadable) return earlier;
  }
  return first;
}

}  // namespace qb::workspace
