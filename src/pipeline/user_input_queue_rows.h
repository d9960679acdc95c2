#pragma once
// The durable rows of a project's user input queue (table user_input_queue),
// read and rewritten inside a transaction the caller owns and commits.

#include <string>
#include <vector>

#include "db/connection.h"
#include "util/error.h"

namespace qb::pipeline {

struct QueuedUserInput {
  std::string item_id;
  std::string body;
  std::string preview;
  // RFC 3339, UTC.
  std::string enqueued_at;
  // Read back after a start and not yet confirmed; never stored.
  bool restored = false;
  friend bool operator==(const QueuedUserInput&, const QueuedUserInput&) = default;
};

// The project's rows in queue order, each not restored.
// The project's rows in queue order, each marked `restored` as given.
Result<std::vector<QueuedUserInput>> select_queue_rows(db::Connection& c,
                                                       const std::string& project_id,
                                                       bool restored);
Result<std::vector<QueuedUserInput>> read_queue_rows(db::Connection& tx,
                                                     const std::string& project_id);

// Replaces the project's rows by `items`, positions 0, 1, 2 ... in list order.
Result<void> write_queue_rows(db::Connection& tx, const std::string& project_id,
                              const std::vector<QueuedUserInput>& items);

}  // namespace qb::pipeline
