/*
 * Inserts one activity_event row for the user '_local' with a fixed kind and severity. Each call
 * makes a new UUID, so the caller passes no id, and a failed prepare or bind returns before the
 * insert runs.
 */
#include "board/activity_row.h"

#include "util/uuid.h"

namespace qb::course {

Result<void> insert_warn_mention(db::Connection& conn, std::string_view project_id,
                                 std::string_view title, std::string_view sub,
                                 std::optional<std::string_view> element_ref) {
  ASSIGN_OR_RETURN(db::Statement s,
                   conn.prepare("INSERT INTO activity_event (id, user_id, project_id, kind, "
                                "severity, title, sub, element_ref) VALUES (?1, '_local', ?2, "
                                "'mention', 'warn', ?3, ?4, ?5)"));
  TRY(s.bind(1, new_uuid_v4()));
  TRY(s.bind(2, project_id));
  TRY(s.bind(3, title));
  TRY(s.bind(4, sub));
  // No element_ref is stored as NULL, not as an empty text.
  TRY(element_ref ? s.bind(5, *element_ref) : s.bind_null(5));
  return s.run();
}

}  // namespace qb::course
