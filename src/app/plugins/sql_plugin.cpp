// The SQL plug-in: the page's statements on quillbark.db, served by whichever
// pool the instance map holds under "sqlite:quillbark.db" at the time of the
// call (the start-up pool, then the application's own). Each statement takes
// one connection for its run; the page reaches only the tables of its chats.

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "app/owned_pool/owned_pool.h"
#include "app/plugins/plugin_parts.h"
#include "db/restricted_sql.h"

namespace qb::plugins {

namespace {

// The chat's conversations, their messages (whose triggers also fill the
// search index and read the conversation) and the sessions that ran them;
// beyond them only the keys their foreign keys are checked against. The undo
// records beside them hold file contents and stay out of reach, so a
// conversation or message cannot be deleted from the page.
const db::RestrictedSqlPolicy& page_policy() {
  static const db::RestrictedSqlPolicy policy{
      .tables = {"conversations", "messages", "agent_sessions"},
      .table_prefixes = {"messages_fts"},
      .key_columns = {{"projects", "id"},
                      {"applied_diffs", "conversation_id"},
                      {"applied_diffs", "message_id"}},
  };
  return policy;
}

}  // namespace

struct SqlState {
  std::shared_ptr<db::PoolRegistry> pools;
  std::mutex mutex;
  std::set<std::string> loaded;

  bool is_loaded(const std::string& db) {
    std::lock_guard lock(mutex);
    return loaded.contains(db);
  }
};

std::shared_ptr<SqlState> make_sql_state(std::shared_ptr<db::PoolRegistry> pools) {
  auto state = std::make_shared<SqlState>();
  state->pools = std::move(pools);
  return state;
}

namespace {

Result<std::string> loaded_db(SqlState& state, const Args& args) {
  ASSIGN_OR_RETURN(std::string db, args.text("db"));
  if (!state.is_loaded(db))
    return std::unexpected(
        refused(fmt::format("The database {} is not loaded. Load it first; nothing was run.", db)));
  return db;
}

std::optional<db::PoolHandle> current_pool(const db::PoolRegistry& registry) {
  std::shared_lock lock(registry.mutex);
  if (const db::PoolHandle* pool = db::app_db_pool(registry.pools)) return *pool;
  return std::nullopt;
}

boost::json::array values_of(const Args& args) {
  const auto* values = args.get("values");
  return values != nullptr && values->is_array() ? values->get_array() : boost::json::array();
}

rt::Task<Result<std::string>> load(std::shared_ptr<SqlState> state, Args args) {
  auto db = args.text("db");
  if (!db) co_return std::unexpected(db.error());
  if (*db != db::kAppDbKey)
    co_return std::unexpected(refused(
        fmt::format("Only {} can be loaded, not {}. Nothing was opened.", db::kAppDbKey, *db)));
  // The page may load before start-up has opened the database.
  auto pool = co_await owned_pool::wait_for_startup_pool(state->pools, owned_pool::kPoolWaitTries);
  if (!pool)
    co_return std::unexpected(Error(ErrorKind::Unavailable,
                                    "The database is not open this session. Nothing was loaded."));
  {
    std::lock_guard lock(state->mutex);
    state->loaded.insert(*db);
  }
  co_return json_quoted(*db);
}

rt::Task<Result<std::string>> run_statement(std::shared_ptr<SqlState> state, Args args, bool rows) {
  auto db = loaded_db(*state, args);
  if (!db) co_return std::unexpected(db.error());
  auto query = args.text("query");
  if (!query) co_return std::unexpected(query.error());
  auto pool = current_pool(*state->pools);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  boost::json::array values = values_of(args);
  auto job = [sql = std::move(*query), values = std::move(values),
              rows](db::Connection& conn) -> Result<std::string> {
    if (rows) {
      ASSIGN_OR_RETURN(boost::json::array found,
                       db::select_restricted(conn, sql, values, page_policy()));
      return json_text(found);
    }
    ASSIGN_OR_RETURN(db::ExecuteOutcome done,
                     db::execute_restricted(conn, sql, values, page_policy()));
    boost::json::object out;
    out["rowsAffected"] = done.rows_affected;
    out["lastInsertId"] = done.last_insert_id;
    return json_text(out);
  };
  co_return co_await pool->run(std::move(job));
}

}  // namespace

rt::Task<Result<std::string>> sql_call(std::shared_ptr<SqlState> state, std::string op, Args args) {
  if (!state->pools)
    co_return std::unexpected(
        Error(ErrorKind::Unavailable, "This window has no database. Nothing was done."));
  if (op == "load") co_return co_await load(std::move(state), std::move(args));
  if (op == "execute") co_return co_await run_statement(std::move(state), std::move(args), false);
  if (op == "select") co_return co_await run_statement(std::move(state), std::move(args), true);
  if (op == "close") {
    std::lock_guard lock(state->mutex);
    if (auto db = args.optional_text("db"))
      state->loaded.erase(*db);
    else
      state->loaded.clear();
    co_return std::string("true");
  }
  co_return std::unexpected(
      refused(fmt::format("sql|{} is not an operation of the database. Nothing was done.", op)));
}

}  // namespace qb::plugins
