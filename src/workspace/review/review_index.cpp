/*
 * Builds one JSON overview of the review files under a project, art items first and then code
 * items. Each folder is listed, its names are checked, and every accepted file is read and cut
 * down to short note entries. A problem with a single file lands in the failed list, while a
 * folder that exists but cannot be resolved or listed refuses the whole index. Both folders share
 * one limit on the number of files.
 */
#include "workspace/review/review_index.h"

#include <charconv>
#include <map>

#include <boost/json.hpp>

#include "core/project_files/project_path.h"
#include "util/text.h"
#include "workspace/review/store.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

// The number after "round:" up to the next ":"; 0 when there is none.
std::uint64_t round_of(std::string_view target) {
  if (!target.starts_with("round:")) return 0;
  std::string_view rest = target.substr(6);
  rest = rest.substr(0, rest.find(':'));
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The whole part must be digits: "round:12:a" gives 12, but "round:3x" gives 0, as does a number
  // too large for 32 bits.
  if (ec != std::errc() || ptr != rest.data() + rest.size() || rest.empty()) return 0;
  return n;
}

}  // namespace

std::expected<boost::json::object, StoreRefusal> build_review_index(
    const std::filesystem::path& root) {
  boost::json::array items;
  boost::json::array failed;
  bool truncated = false;
  std::size_t taken = 0;
  for (const ReviewTool tool : {ReviewTool::Art, ReviewTool::Code}) {
    if (truncated) break;
    auto folder = pf::resolve_in_project(root, review_items_folder(tool));
    if (!folder) {
      // A project without reviews for this tool is normal, so a missing folder adds nothing and
      // the other tool is still read.
      if (folder.error().kind == pf::ProjectPathErrorKind::MissingFolder) continue;
      return std::unexpected(refusal_of(folder.error()));
    }
    if (!folder->canonical_target) continue;
    auto entries = pf::read_dir_no_links(*folder, "");
    if (!entries) return std::unexpected(refusal_of(entries.error()));
    std::vector<std::string> names;
    for (const pf::FolderEntry& e : *entries) {
      if (!e.name.ends_with(".json") || e.name.starts_with('.')) continue;
      // Set only when a further file turns up past the limit, so exactly that many files do not
      // count as truncated. Names already taken are still read below, but the next tool is
      // skipped.
      if (taken == kIndexedItemFiles) {
        truncated = true;
        break;
      }
      ++taken;
      // Cuts off ".json", five characters. The id cannot be empty, because a file named just
      // ".json" starts with a dot and was skipped.
      names.push_back(e.name.substr(0, e.name.size() - 5));
    }
    std::map<std::string, int> by_lower;
    for (const std::string& n : names) ++by_lower[ascii_lower(n)];
    auto fail = [&](const std::string& id, std::string_view reason) {
      failed.push_back(boost::json::object{{"tool", tool_word(tool)}, {"fileId", id}, {"reason", reason}});
    };
    for (const std::string& id : names) {
      if (!is_safe_item_name(id)) {
        fail(id, "invalid-id");
        continue;
      }
      // Files "Plan.json" and "plan.json" both count under "plan", so both are reported and
      // neither is read.
      if (by_lower[ascii_lower(id)] > 1) {
        fail(id, "case-clash");
        continue;
      }
      const ReadOutcome read = read_review_item_in(*folder, tool, id);
      // The file was there when the folder was listed and has gone since, which is not an error.
      if (read.kind == ReadKind::Absent) continue;
      if (read.kind != ReadKind::Item) {
        fail(id, read.refusal.reason);
        continue;
      }
      boost::json::array notes;
      for (const Note& note : read.item->notes) {
        // The text is cut to its first 200 characters, so the index carries a preview rather than
        // the full note.
        notes.push_back(boost::json::object{{"id", note.id},
                                            {"round", round_of(note.target)},
                                            {"status", note.status},
                                            {"text", first_utf8_chars(note.text, 200)}});
      }
      items.push_back(boost::json::object{{"tool", tool_word(tool)}, {"fileId", id}, {"notes", std::move(notes)}});
    }
  }
  boost::json::object out;
  out["items"] = std::move(items);
  out["truncated"] = truncated;
  out["failed"] = std::move(failed);
  return out;
}

}  // namespace qb::workspace
