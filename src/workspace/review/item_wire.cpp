/*
 * Writes review items, read outcomes and store refusals as JSON text. Each entry point fills its
 * own string through a json::Writer, and one helper writes the item, so it has the same shape
 * alone and inside a read answer.
 */
#include "workspace/review/item_wire.h"

#include "util/json/write.h"

namespace qb::workspace {

namespace {

void write_item(json::Writer& w, const ReviewItem& item) {
  w.begin_object();
  w.key("schema");
  w.string(item.schema);
  w.key("id");
  w.string(item.id);
  w.key("tool");
  w.string(tool_word(item.tool));
  w.key("source");
  w.begin_object();
  w.key("kind");
  w.string(item.source.kind);
  w.key("ref");
  w.string(item.source.ref);
  w.key("path");
  w.string(item.source.path);
  w.end_object();
  w.key("notes");
  w.begin_array();
  for (const auto& n : item.notes) {
    w.begin_object();
    // Adds its keys to the object opened above, so the fingerprint stands beside the note's own
    // members.
    write_note_members(w, n);
    w.key("fingerprint");
    w.string(note_fingerprint(n));
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

std::string item_wire_json(const ReviewItem& item) {
  std::string out;
  json::Writer w(out);
  write_item(w, item);
  return out;
}

std::string item_read_wire_json(const ReadOutcome& read, std::optional<bool> ignored) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("state");
  // An Item outcome that holds no item ends as "absent", so the item is not read when it is
  // missing.
  if (read.kind == ReadKind::Item && read.item) {
    w.string("ok");
    w.key("item");
    write_item(w, *read.item);
  } else if (read.kind == ReadKind::Unreadable) {
    w.string("unreadable");
    w.key("reason");
    w.string(read.refusal.reason);
    w.key("sentence");
    w.string(read.refusal.sentence);
  } else {
    w.string("absent");
  }
  // Written for every state, with null when the caller gave no value.
  w.key("reviewFilesIgnored");
  if (ignored) {
    w.boolean(*ignored);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

std::string store_refusal_json(const StoreRefusal& refusal) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("reason");
  w.string(refusal.reason);
  w.key("sentence");
  w.string(refusal.sentence);
  w.end_object();
  return out;
}

}  // namespace qb::workspace
