#pragma once
// The review item commands of the front end: the item read and the three note
// commands. Each resolves with the item as the front end shows it, or rejects
// with {reason, sentence}. The note commands hold the project's workspace
// lock over their read-modify-write; the read takes none.

#include <expected>
#include <optional>
#include <string>

#include "core/command/args.h"
#include "core/command/json_rejection.h"
#include "db/pool_registry.h"
#include "util/json/fwd.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::workspace {

struct StoreRefusalWire {
  std::string reason;
  std::string sentence;
};
QB_JSON_RECORD(StoreRefusalWire, field("reason", &StoreRefusalWire::reason),
               field("sentence", &StoreRefusalWire::sentence))

struct SourceArg {
  std::string kind;
  std::string ref;
  std::string path;
};
QB_JSON_RECORD_STRICT(SourceArg, field("kind", &SourceArg::kind), field("ref", &SourceArg::ref),
                      field("path", &SourceArg::path))

struct NoteInputArg {
  std::string target;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> time_sec;
  std::string text;
};
QB_JSON_RECORD(NoteInputArg, field("target", &NoteInputArg::target), field("x", &NoteInputArg::x),
               field("y", &NoteInputArg::y), field("timeSec", &NoteInputArg::time_sec),
               field("text", &NoteInputArg::text))

using ReviewReply = std::expected<json::Value, StoreRefusalWire>;
using Registry = cmd::State<db::PoolRegistry>;

rt::Task<ReviewReply> workspace_item_read(Registry registry, std::string project_id,
                                          std::string tool, std::string file_id);
rt::Task<ReviewReply> workspace_note_add(Registry registry, std::string project_id,
                                         std::string tool, std::string file_id, SourceArg source,
                                         NoteInputArg note);
rt::Task<ReviewReply> workspace_note_remove(Registry registry, std::string project_id,
                                            std::string tool, std::string file_id,
                                            std::string note_id, std::string expected);
rt::Task<ReviewReply> workspace_note_status(Registry registry, std::string project_id,
                                            std::string tool, std::string file_id,
                                            std::string note_id, std::string fingerprint,
                                            std::string status);

}  // namespace qb::workspace
