/*
 * Reads the id and folder of every row in projects, for the one job whose answer doesn't change
 * from turn to turn. The pool overload runs the connection overload on a pooled connection, and
 * both refuse the other jobs before any SQL.
 */
#include "db/plural_roots.h"

#include <fmt/format.h>

namespace qb::db {

std::string_view root_job_label(RootJob job) {
  switch (job) {
    case RootJob::WorkingRoot:
      return "working-root";
    case RootJob::ProjectIdentity:
      return "project-identity";
    case RootJob::VerificationView:
      return "verification-view";
  }
  // Reached only by a value outside the enumerators.
  return "working-root";
}

namespace {

Result<void> refuse_per_turn_job(RootJob job) {
  if (job == RootJob::ProjectIdentity) return {};
  return fail(ErrorKind::InvalidInput,
              fmt::format("plural root resolution is defined only for project-identity, not for "
                          "{}. A working root and a verification view are per-TURN values, so "
                          "there is no such thing as every turn's working root.",
                          root_job_label(job)));
}

}  // namespace

Result<std::vector<PluralRoot>> resolve_plural_roots(Connection& conn, RootJob job) {
  TRY(refuse_per_turn_job(job));
  // Wrapped in a lambda so that a failed prepare and a failed step get the same message prefix.
  auto read = [&]() -> Result<std::vector<PluralRoot>> {
    ASSIGN_OR_RETURN(Statement s, conn.prepare("SELECT id, path FROM projects"));
    std::vector<PluralRoot> roots;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      // `job` keeps its default, ProjectIdentity, the only value that passes the check above.
      roots.push_back({s.column_text(0), std::filesystem::path(s.column_text(1))});
    }
    return roots;
  };
  auto roots = read();
  if (!roots)
    return fail(ErrorKind::Io, fmt::format("SELECT projects.path: {}", roots.error().message()));
  return roots;
}

rt::Task<Result<std::vector<PluralRoot>>> resolve_plural_roots(PoolHandle pool, RootJob job) {
  // Checked here too, so a refused job doesn't wait for a connection first.
  if (auto refused = refuse_per_turn_job(job); !refused)
    co_return std::unexpected(std::move(refused).error());
  auto work = [job](Connection& c) { return resolve_plural_roots(c, job); };
  co_return co_await pool.run(std::move(work));
}

}  // namespace qb::db
