/*
 * Gets the database ready before anything can look it up. The path is resolved first, the
 * migrations then run on a blocking thread, and the pool is registered as the last step, so no
 * lookup gets a pool on a half-migrated database. A failure in either of the first two steps
 * passes through not_opened, which hands the same error back to the caller.
 */
#include "app/owned_pool/startup_pool.h"

#include "app/owned_pool/owned_pool.h"
#include "core/events/emit.h"
#include "db/migrate.h"
#include "log/log.h"
#include "util/rt/task.h"

namespace qb::owned_pool {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::owned_pool";
constexpr std::string_view kNotOpenedNotice =
    "Quillbark could not prepare its database, so your projects cannot be opened this session. "
    "Nothing was changed. Restart Quillbark to try again.";

Result<void> not_opened(const Error& error) {
  QB_ERROR(kTarget, "quillbark.db could not be prepared; no database pool this session",
           {"error", error.message()}, {"context", error.context()});
  // Kept in the slot before the event goes out, so the notice remains there even when emitting
  // fails; that failure is only logged.
  process_slots().degraded_notice.set(std::string(kNotOpenedNotice));
  if (auto sent = events::emit(kDegradedEvent,
                               json::to_string(DegradedPayload{std::string(kNotOpenedNotice)}));
      !sent)
    QB_WARN(kTarget, "failed to emit quillbark://database-degraded",
            {"error", sent.error().message()});
  return std::unexpected(error);
}

}  // namespace

boost::asio::awaitable<Result<void>> open_startup_pool(
    std::shared_ptr<db::PoolRegistry> registry,
    std::function<Result<std::filesystem::path>()> resolve_db_path) {
  auto path = resolve_db_path();
  if (!path) co_return not_opened(path.error());
  // The lambda holds its own copy of the path.
  auto migrate = [db = *path] { return db::migrate_database(db); };
  auto migrated = co_await rt::run_blocking(std::move(migrate));
  if (!migrated) co_return not_opened(migrated.error());
  if (!migrated->applied.empty())
    QB_INFO(kTarget, "quillbark.db migrations applied", {"count", migrated->applied.size()});
  registry->install(db::kAppDbKey, db::PoolHandle(db::PoolOptions{
                                       .path = *path,
                                       .max_connections = kStartupMaxConnections,
                                   }));
  co_return Result<void>{};
}

}  // namespace qb::owned_pool
