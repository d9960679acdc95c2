/*
 * Reads and rewrites the stored queue of one project. The order lives in the position column: the
 * writer numbers rows by list index and the reader sorts by it, so a list comes back as it was
 * written, apart from the restored flag, which the reader sets. A rewrite deletes before it
 * inserts, so without a surrounding transaction a failure halfway would leave a partial queue.
 */
#include "pipeline/user_input_queue_rows.h"

namespace qb::pipeline {

Result<std::vector<QueuedUserInput>> select_queue_rows(db::Connection& c,
                                                       const std::string& project_id,
                                                       bool restored) {
  ASSIGN_OR_RETURN(db::Statement s,
                   c.prepare("SELECT item_id, body, preview, enqueued_at FROM user_input_queue "
                             "WHERE project_id = ?1 ORDER BY position ASC"));
  // Parameters count from 1, while the result columns below count from 0.
  TRY(s.bind(1, project_id));
  std::vector<QueuedUserInput> items;
  for (;;) {
    // A failed step returns the error and drops the rows gathered so far.
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    // The column numbers follow the SELECT list above; change both together.
    items.push_back(QueuedUserInput{.item_id = s.column_text(0),
                                    .body = s.column_text(1),
                                    .preview = s.column_text(2),
                                    .enqueued_at = s.column_text(3),
                                    .restored = restored});
  }
  return items;
}

Result<std::vector<QueuedUserInput>> read_queue_rows(db::Connection& tx,
                                                     const std::string& project_id) {
  auto items = select_queue_rows(tx, project_id, false);
  if (!items)
    return std::unexpected(
        prefixed("load user_input_queue in StartNewRun transaction: ", items.error()));
  return items;
}

Result<void> write_queue_rows(db::Connection& tx, const std::string& project_id,
                              const std::vector<QueuedUserInput>& items) {
  // A lambda, so that an error from prepare, bind or run comes out in one place and gets one
  // prefix.
  auto clear = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     tx.prepare("DELETE FROM user_input_queue WHERE project_id = ?1"));
    TRY(s.bind(1, project_id));
    return s.run();
  };
  if (auto cleared = clear(); !cleared)
    return std::unexpected(prefixed("clear user_input_queue before save: ", cleared.error()));
  // An empty list skips the loop, which leaves the project without rows.
  for (std::size_t position = 0; position < items.size(); ++position) {
    const QueuedUserInput& item = items[position];
    auto insert = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       tx.prepare("INSERT INTO user_input_queue (project_id, item_id, body, "
                                  "preview, position, enqueued_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                                  "?6)"));
      TRY(s.bind(1, project_id));
      TRY(s.bind(2, item.item_id));
      TRY(s.bind(3, item.body));
      TRY(s.bind(4, item.preview));
      // Positions come from the index, so they have no gaps: when b leaves a, b, c, the next save
      // stores a at 0 and c at 1.
      TRY(s.bind(5, static_cast<std::int64_t>(position)));
      TRY(s.bind(6, item.enqueued_at));
      return s.run();
    };
    if (auto inserted = insert(); !inserted)
      return std::unexpected(prefixed("insert user_input_queue row: ", inserted.error()));
  }
  return {};
}

}  // namespace qb::pipeline
