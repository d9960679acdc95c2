/*
 * Answers the review surface's read requests as JSON. Each command resolves the project root,
 * hands the file work to a blocking job and turns its result or refusal into a reply. Failure has
 * two layers: the outer result tells whether the job ran, the inner one what it concluded, so the
 * outer must be tested first. The compare and index reads record decision traces; the facts read
 * loads provenance from the database beforehand and uses one digest cache across calls.
 */
#include "workspace/review/art_commands.h"

#include <boost/json.hpp>

#include "board/board_helpers.h"
#include "core/decision_trace/decision_trace.h"
#include "db/connection.h"
#include "workspace/review/review_index.h"
#include "workspace/review/store.h"

namespace qb::workspace {

namespace {

StoreRefusalWire wire(const StoreRefusal& r) {
  return {r.reason, r.sentence};
}

// With nullopt the trace says "read"; with a text it says "refused" and carries that text as the
// reason.
void compare_trace(const std::string& project_id, const std::optional<std::string>& refused) {
  boost::json::object fields;
  fields["project_id"] = project_id;
  fields["decision"] = refused ? "refused" : "read";
  if (refused) fields["reason"] = *refused;
  decision_trace::record_decision_trace("workspace-compare", std::move(fields));
}

json::Value as_value(boost::json::object o) {
  return json::Value(std::move(o));
}

// Kept for the life of the program, so repeated fact reads hash nothing that
// did not change.
TargetDigestCache& facts_digest_cache() {
  // A local static is initialised once even when first calls race; after that, jobs share this one
  // object, which carries its own mutex.
  static TargetDigestCache cache;
  return cache;
}

rt::Task<Result<ProvenanceTable>> load_provenance(std::shared_ptr<const db::PoolRegistry> registry,
                                                  std::string project_id) {
  auto op = [project_id](db::PoolHandle pool) -> rt::Task<Result<ProvenanceTable>> {
    auto work = [project_id](db::Connection& c) -> Result<ProvenanceTable> {
      auto stmt = c.prepare(
          "SELECT asset_id, target_key, sha256 FROM art_target_provenance WHERE project_id = ?1");
      if (!stmt) return std::unexpected(std::move(stmt).error());
      if (auto bound = stmt->bind(1, project_id); !bound) return std::unexpected(bound.error());
      ProvenanceTable table;
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        // A step can fail, give a row, or report the end. A failure midway returns the error, so a
        // half-filled table is never passed on as complete.
        if (!*row) break;
        // The key order, asset id then target key, must match the lookup in build_art_facts, since
        // both parts are plain strings and a swap would still compile.
        table[{stmt->column_text(0), stmt->column_text(1)}] = stmt->column_text(2);
      }
      return table;
    };
    co_return co_await pool.run(std::move(work));
  };
  co_return co_await db::acquire_db_conn_with_backoff(registry, project_id, "art provenance",
                                                      std::move(op));
}

}  // namespace

rt::Task<ReviewReply> workspace_compare_read(Registry registry, std::string project_id,
                                             std::string tool, std::string item_id,
                                             std::uint32_t left, std::uint32_t right) {
  // The tool is judged before the project is looked up, so a bad tool is refused as such even when
  // the project folder cannot be found.
  auto parsed = parse_review_tool(tool);
  if (!parsed) {
    compare_trace(project_id, "invalid-tool");
    co_return std::unexpected(wire(parsed.error()));
  }
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) {
    compare_trace(project_id, "failed");
    co_return std::unexpected(StoreRefusalWire{"failed", "Quillbark could not find the project folder."});
  }
  // Captures copies, so the job holds no references into this coroutine's frame while it runs
  // elsewhere.
  auto job = [root = *root, review_tool = *parsed, item_id, left, right] {
    return compare_sides(root, review_tool, item_id, left, right);
  };
  auto done = co_await rt::run_blocking(std::move(job));
  if (!done) co_return std::unexpected(wire(failed_refusal()));
  if (!*done) {
    compare_trace(project_id, done->error().reason);
    co_return std::unexpected(wire(done->error()));
  }
  compare_trace(project_id, std::nullopt);
  auto side = [](const CompareSide& s) {
    return boost::json::object{{"n", s.n}, {"rel", s.rel}, {"approved", s.approved}};
  };
  boost::json::object pair;
  pair["left"] = side((*done)->first);
  pair["right"] = side((*done)->second);
  co_return as_value(std::move(pair));
}

rt::Task<ReviewReply> workspace_review_index_read(Registry registry, std::string project_id) {
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) {
    co_return std::unexpected(StoreRefusalWire{"failed", "Quillbark could not find the project folder."});
  }
  auto job = [root = *root] { return build_review_index(root); };
  auto done = co_await rt::run_blocking(std::move(job));
  if (!done) co_return std::unexpected(wire(failed_refusal()));
  if (!*done) co_return std::unexpected(wire(done->error()));
  boost::json::object fields;
  fields["project_id"] = project_id;
  // Must come before the index is moved into the reply. Both at and as_bool throw when the key is
  // absent or not a boolean, so a successful build_review_index has to set it.
  fields["decision"] = (*done)->at("truncated").as_bool() ? "truncated" : "read";
  decision_trace::record_decision_trace("workspace-review-index-read", std::move(fields));
  co_return as_value(std::move(**done));
}

rt::Task<ArtFactsReply> workspace_art_item_facts_read(Registry registry, std::string project_id) {
  const ArtItemRefusal no_project{"no-project", "Quillbark could not find the project folder."};
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) co_return std::unexpected(no_project);
  // Without the records every file at a target counts as the user's.
  auto provenance = co_await load_provenance(registry.shared(), project_id);
  ProvenanceTable table = provenance ? std::move(*provenance) : ProvenanceTable{};
  auto job = [root = *root, project_id, table = std::move(table)] {
    return build_art_facts(root, project_id, table, facts_digest_cache());
  };
  auto done = co_await rt::run_blocking(std::move(job));
  // Only a job that ran and refused has a reason of its own to pass on; a job that did not run is
  // answered with no_project.
  if (!done || !*done) co_return std::unexpected(done && !*done ? done->error() : no_project);
  co_return as_value(std::move(**done));
}

}  // namespace qb::workspace
