/*
 * Adds and removes notes on a stored review item and moves notes through their statuses. Each
 * write reads the item, checks and changes that copy, and saves it with the fingerprint of the
 * file it read. When the save finds the file changed, the whole round runs once more from a new
 * read, and a second miss is a conflict. Checks that need only the arguments come before the first
 * read.
 */
#include "workspace/review/note_writes.h"

#include <algorithm>
#include <charconv>

namespace qb::workspace {

namespace pf = project_files;

namespace {

// The largest number a new note may get, which keeps ids within nine digits.
constexpr std::uint64_t kMaxNoteNumber = 999999999;

StoreRefusal removal_changed() {
  return {"changed", "This note changed since you opened the item, so it was not removed."};
}
StoreRefusal status_changed() {
  return {"changed", "This note changed since you opened the item, so its status was not changed."};
}
StoreRefusal status_not_allowed() {
  return {"invalid-note", "This change of note status is not allowed."};
}

// Upper-case digits are refused as well, since fingerprints are later compared as exact text.
bool is_hex_fingerprint(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool source_fits(ReviewTool tool, const Source& s) {
  return s.kind == source_kind_of(tool) && is_source_text(s.ref) && is_source_text(s.path);
}

// Reads the item from its resolved folder: the item, absent, or a refusal.
std::expected<ReadOutcome, StoreRefusal> read_for_write(const std::filesystem::path& root,
                                                        ReviewTool tool, std::string_view id) {
  // A missing folder only means that nothing is stored there yet, so it reads as absent. Failed
  // and Unreadable become refusals, so a file that could not be understood is not replaced by a
  // new item.
  auto items = pf::resolve_in_project(root, review_items_folder(tool));
  if (!items) {
    if (items.error().kind == pf::ProjectPathErrorKind::MissingFolder) return ReadOutcome::absent();
    return std::unexpected(refusal_of(items.error()));
  }
  ReadOutcome read = read_review_item_in(*items, tool, id);
  if (read.kind == ReadKind::Failed || read.kind == ReadKind::Unreadable) {
    return std::unexpected(read.refusal);
  }
  return read;
}

// Runs `attempt` (read, change, save) at most twice; a second Changed is a conflict.
template <class Attempt>
std::expected<ReviewItem, StoreRefusal> with_one_retry(Attempt&& attempt) {
  // The attempt must read the item again on each run; with the old fingerprint the second save
  // could only miss again.
  for (int i = 0; i < 2; ++i) {
    auto outcome = attempt();
    if (!outcome) return std::unexpected(std::move(outcome).error());
    if (outcome->state == SaveState::Saved) return std::move(*outcome->item);
    if (outcome->state == SaveState::Refused) return std::unexpected(outcome->refusal);
  }
  return std::unexpected(conflict_refusal());
}

// Status moves forward only. sent may skip working and go to done, but new cannot, and nothing
// leaves done or stays where it is.
bool move_allowed(std::string_view from, std::string_view to) {
  return (from == "new" && to == "sent") || (from == "sent" && to == "working") ||
         (from == "sent" && to == "done") || (from == "working" && to == "done");
}

}  // namespace

std::expected<ReviewItem, StoreRefusal> store_note_add(const std::filesystem::path& root,
                                                       ReviewTool tool, std::string_view id,
                                                       const Source& source, const NoteInput& input,
                                                       const std::string& at) {
  if (!is_safe_item_name(id)) return std::unexpected(invalid_id_refusal());
  if (!source_fits(tool, source)) {
    return std::unexpected(StoreRefusal{
        "invalid-source",
        "Quillbark could not tell where this item comes from, so the note was not saved."});
  }
  // The input is judged before anything is read, so a broken file does not
  // hide the note's own error.
  if (auto judged = make_note(tool, input, "1", at); !judged) {
    return std::unexpected(std::move(judged).error());
  }
  // May run twice, so it moves only from what it has read or made itself and leaves the caller's
  // input and source whole.
  auto attempt = [&]() -> std::expected<SaveOutcome, StoreRefusal> {
    auto read = read_for_write(root, tool, id);
    if (!read) return std::unexpected(std::move(read).error());
    ReviewItem item;
    std::optional<std::string> fingerprint;
    if (read->kind == ReadKind::Item) {
      item = std::move(*read->item);
      fingerprint = read->fingerprint;
    } else if (tool == ReviewTool::Playtest) {
      // A playtest item's file is made by the recording import.
      return std::unexpected(StoreRefusal{
          "changed", "This item changed since you opened it, so the note was not saved."});
    } else {
      // The first note on an art or code item creates the item. The fingerprint stays empty
      // because no file was read.
      item = ReviewItem{std::string(kReviewSchemaV1), std::string(id), tool, source, {}, {}};
    }
    if (item.notes.size() >= kMaxNotes) {
      return std::unexpected(
          StoreRefusal{"too-many-notes",
                       "This item already has 200 notes. Remove a note before you add another."});
    }
    // The new number is one above the largest in use, so gaps are not filled: 1, 2 and 5 give 6.
    // An id that is not wholly a number is passed over.
    std::uint64_t largest = 0;
    for (const auto& n : item.notes) {
      std::uint64_t v = 0;
      const auto* end = n.id.data() + n.id.size();
      auto [ptr, ec] = std::from_chars(n.id.data(), end, v);
      if (ec == std::errc() && ptr == end && v > largest) largest = v;
    }
    if (largest + 1 > kMaxNoteNumber) {
      return std::unexpected(StoreRefusal{
          "too-many-notes",
          "This item has used every note number, so Quillbark cannot add another note."});
    }
    // The note is built again because the early check used "1" as its number; this one gets its
    // real number.
    auto note = make_note(tool, input, std::to_string(largest + 1), at);
    if (!note) return std::unexpected(std::move(note).error());
    // Each add also renews the stored source from the caller, except for a playtest item, which
    // keeps the source in its file.
    if (tool != ReviewTool::Playtest) item.source = source;
    item.notes.push_back(std::move(*note));
    return save_review_item(root, tool, std::move(item), std::move(fingerprint));
  };
  return with_one_retry(attempt);
}

std::expected<ReviewItem, StoreRefusal> store_note_remove(const std::filesystem::path& root,
                                                          ReviewTool tool, std::string_view id,
                                                          std::string_view note_id,
                                                          std::string_view expected) {
  if (!is_safe_item_name(id)) return std::unexpected(invalid_id_refusal());
  // A malformed id or fingerprint gets the same answer as a note that changed, without reading the
  // file.
  if (!is_note_id(note_id) || !is_hex_fingerprint(expected)) {
    return std::unexpected(removal_changed());
  }
  auto attempt = [&]() -> std::expected<SaveOutcome, StoreRefusal> {
    auto read = read_for_write(root, tool, id);
    if (!read) return std::unexpected(std::move(read).error());
    if (read->kind != ReadKind::Item) return std::unexpected(removal_changed());
    ReviewItem item = std::move(*read->item);
    auto it = std::find_if(item.notes.begin(), item.notes.end(),
                           [&](const Note& n) { return n.id == note_id; });
    // The end test must come first, because the fingerprint is worked out from the note itself.
    if (it == item.notes.end() || note_fingerprint(*it) != expected) {
      return std::unexpected(removal_changed());
    }
    // Checked after the fingerprint, so a caller with an old view hears "changed" and only one
    // with the current note hears "not-new".
    if (it->status != "new") {
      return std::unexpected(
          StoreRefusal{"not-new", "Only a note that is not sent yet can be removed."});
    }
    item.notes.erase(it);
    return save_review_item(root, tool, std::move(item), read->fingerprint);
  };
  return with_one_retry(attempt);
}

// Applies a batch in which each change stands alone: one that does not fit goes into not_moved
// with its reason, and the others still go through. A move that is not allowed at all refuses the
// whole batch before anything is read. The retry loop is written out here because the answer
// carries both lists as well as the item.
std::expected<StatusWriteResult, StoreRefusal> apply_note_status_changes(
    const std::filesystem::path& root, ReviewTool tool, std::string_view id,
    const std::vector<StatusChange>& changes) {
  if (!is_safe_item_name(id)) return std::unexpected(invalid_id_refusal());
  for (const auto& c : changes) {
    if (!move_allowed(c.from, c.to)) return std::unexpected(status_not_allowed());
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto read = read_for_write(root, tool, id);
    if (!read) return std::unexpected(std::move(read).error());
    if (read->kind != ReadKind::Item) return std::unexpected(status_changed());
    // Built anew on each attempt, so moves from a save that missed are not reported.
    StatusWriteResult result{std::move(*read->item), {}, {}};
    for (const auto& c : changes) {
      // Changes work in order on one copy, so a second change to the same note must name the
      // status and fingerprint that the first one left.
      auto it = std::find_if(result.item.notes.begin(), result.item.notes.end(),
                             [&](const Note& n) { return n.id == c.note_id; });
      if (it == result.item.notes.end()) {
        result.not_moved.push_back({c.note_id, "absent"});
      } else if (it->status != c.from) {
        result.not_moved.push_back({c.note_id, "status"});
      } else if (note_fingerprint(*it) != c.fingerprint) {
        result.not_moved.push_back({c.note_id, "changed"});
      } else {
        it->status = c.to;
        // The fingerprint is taken after the status is set, so the caller gets the one that fits
        // the moved note.
        result.moved.push_back({c.note_id, c.to, note_fingerprint(*it)});
      }
    }
    // With nothing moved there is nothing to save, so the file stays untouched and the answer
    // still tells why.
    if (result.moved.empty()) return result;
    auto saved = save_review_item(root, tool, result.item, read->fingerprint);
    if (saved.state == SaveState::Saved) {
      result.item = std::move(*saved.item);
      return result;
    }
    if (saved.state == SaveState::Refused) return std::unexpected(saved.refusal);
  }
  return std::unexpected(conflict_refusal());
}

}  // namespace qb::workspace
