/*
 * Keeps the digest rows and the pending proposal in SQL, screens texts for credentials and renders
 * the rows into the mirror file. A mirror write runs list_internal, then render_state_digest_md,
 * then looks up the project root and hands the text to the file writer. The row writers do not
 * touch the mirror, so a caller that changes rows has to call write_state_digest_md or
 * refresh_state_digest_md afterwards for the file to follow. The two row writers differ over pins:
 * state_digest_upsert sets the pin itself and overwrites a pinned row, while
 * state_digest_write_unpinned leaves one alone.
 */
#include "board/digest/digest_store.h"

#include "core/project_files/planning_folder.h"
#include "core/project_files/project_state_dir.h"
#include "core/project_files/root_owner.h"
#include "util/text.h"

namespace qb::state_digest {

namespace {

// The result is a view into the argument, so the text behind it has to outlive the result. Blank
// text gives an empty view.
std::string_view trim(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Byte offsets of the first `n` scalars of UTF-8 text (and the count).
std::vector<std::size_t> scalar_starts(std::string_view s) {
  // A byte whose top two bits are 10 continues a scalar and is passed over: the bytes C3 A9 21
  // give the starts 0 and 2.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// `i` must lie inside `s` and on the first byte of a scalar, since the multi-byte spaces are
// matched from there.
bool is_unicode_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  auto rest = s.substr(i);
  for (std::string_view sp : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8",
                              "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (rest.starts_with(sp)) return true;
  // U+2000 to U+200A share their first two bytes, so one range test on the third covers all
  // eleven.
  if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80) {
    const auto c2 = static_cast<unsigned char>(rest[2]);
    return c2 >= 0x80 && c2 <= 0x8A;
  }
  return false;
}

// Counted in scalars, not bytes, and without the marker that shorten_for_mirror appends.
constexpr std::size_t kMirrorBodyChars = 560;

// Text within the limit comes back unchanged. Longer text ends after the last sentence mark inside
// the limit, else before the last space, else right at the limit, and then gets the marker.
std::string shorten_for_mirror(std::string_view body) {
  auto starts = scalar_starts(body);
  if (starts.size() <= kMirrorBodyChars) return std::string(body);
  // starts[560] is the byte where the 561st scalar begins, so the cut holds exactly 560 whole
  // scalars and never splits one. The size test above guarantees that this element exists.
  std::string_view cut = body.substr(0, starts[kMirrorBodyChars]);
  auto stop = cut.find_last_of(".!?");
  if (stop != std::string_view::npos) {
    cut = cut.substr(0, stop + 1);
  } else {
    std::optional<std::size_t> last_space;
    for (std::size_t i : scalar_starts(cut))
      if (is_unicode_space_at(cut, i)) last_space = i;
    if (last_space) cut = cut.substr(0, *last_space);
  }
  // For an all-blank cut the search gives npos, and npos + 1 wraps to 0, which makes the result
  // empty.
  std::string out(cut.substr(0, cut.find_last_not_of(" \t\n\r\f\v") + 1));
  if (trim(cut).empty()) out.clear();
  // Added after the trim, so that the marker follows the last visible character directly.
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace

Result<std::vector<DigestRow>> list_internal(const db::PoolHandle& pool,
                                             std::string_view project_id) {
  auto work = [&](db::Connection& c) -> Result<std::vector<DigestRow>> {
    // The CASE repeats the order of kSections and has to change along with it; an unknown key
    // sorts last. The mirror does not depend on this order, because it looks its rows up by key.
    ASSIGN_OR_RETURN(
        db::Statement s,
        c.prepare("SELECT id, project_id, section_key, body_md, source_ledger_id, human_pinned, "
                  "updated_at FROM state_digest WHERE project_id = ?1 ORDER BY CASE section_key "
                  "WHEN 'stack' THEN 0 WHEN 'built_wired' THEN 1 WHEN 'key_decisions' THEN 2 "
                  "WHEN 'current_focus' THEN 3 WHEN 'seeded_creds' THEN 4 WHEN 'open_questions' "
                  "THEN 5 ELSE 6 END"));
    TRY(s.bind(1, project_id));
    std::vector<DigestRow> rows;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      DigestRow r{s.column_text(0), s.column_text(1),       s.column_text(2), s.column_text(3),
                  std::nullopt,     s.column_int64(5) != 0, s.column_text(6)};
      // The null test keeps a row without a source apart from one whose source is an empty string.
      if (!s.column_is_null(4)) r.source_ledger_id = s.column_text(4);
      rows.push_back(std::move(r));
    }
    return rows;
  };
  auto rows = pool.run_sync(work);
  if (!rows) return std::unexpected(prefixed("list state_digest: ", rows.error()));
  return rows;
}

// The caller's human_pinned replaces the stored flag, so this call can pin or unpin a section, and
// it overwrites the text of a pinned one.
Result<void> state_digest_upsert(const db::PoolHandle& pool, std::string_view project_id,
                                 std::string_view section_key, std::string_view body_md,
                                 std::optional<std::string_view> source_ledger_id,
                                 bool human_pinned) {
  auto work = [&](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("INSERT INTO state_digest (project_id, section_key, body_md, "
                               "source_ledger_id, human_pinned, updated_at) VALUES (?1, ?2, ?3, "
                               "?4, ?5, datetime('now')) ON CONFLICT (project_id, section_key) DO "
                               "UPDATE SET body_md = excluded.body_md, source_ledger_id = "
                               "excluded.source_ledger_id, human_pinned = excluded.human_pinned, "
                               "updated_at = datetime('now')"));
    TRY(s.bind(1, project_id));
    TRY(s.bind(2, section_key));
    TRY(s.bind(3, body_md));
    // A missing source is bound as NULL, which on a conflict also erases the source the row had
    // before.
    if (source_ledger_id)
      TRY(s.bind(4, *source_ledger_id));
    else
      TRY(s.bind_null(4));
    TRY(s.bind(5, std::int64_t{human_pinned ? 1 : 0}));
    return s.run();
  };
  auto done = pool.run_sync(work);
  if (!done) return std::unexpected(prefixed("upsert state_digest: ", done.error()));
  return {};
}

Result<void> state_digest_write_unpinned(const db::PoolHandle& pool, std::string_view project_id,
                                         std::string_view section_key, std::string_view body_md,
                                         std::optional<std::string_view> source_ledger_id) {
  auto work = [&](db::Connection& c) -> Result<void> {
    // The pin test sits in the statement itself, so no pin can slip in between test and write.
    // When it stops the update the call still succeeds; the caller is not told that nothing
    // changed.
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("INSERT INTO state_digest (project_id, section_key, body_md, "
                               "source_ledger_id, human_pinned, updated_at) VALUES (?1, ?2, ?3, "
                               "?4, 0, datetime('now')) ON CONFLICT (project_id, section_key) DO "
                               "UPDATE SET body_md = excluded.body_md, source_ledger_id = "
                               "excluded.source_ledger_id, updated_at = datetime('now') WHERE "
                               "state_digest.human_pinned = 0"));
    TRY(s.bind(1, project_id));
    TRY(s.bind(2, section_key));
    TRY(s.bind(3, body_md));
    if (source_ledger_id)
      TRY(s.bind(4, *source_ledger_id));
    else
      TRY(s.bind_null(4));
    return s.run();
  };
  auto done = pool.run_sync(work);
  if (!done)
    return std::unexpected(prefixed("upsert state_digest (autonomous graduate): ", done.error()));
  return {};
}

// Errors come back without a prefix here; graduate_apply_autonomous adds its own.
Result<std::optional<bool>> section_pinned(const db::PoolHandle& pool, std::string_view project_id,
                                           std::string_view section_key) {
  return pool.run_sync([&](db::Connection& c) -> Result<std::optional<bool>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT human_pinned FROM state_digest WHERE project_id = ?1 AND "
                               "section_key = ?2"));
    TRY(s.bind(1, project_id));
    TRY(s.bind(2, section_key));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return std::optional<bool>();
    return std::optional<bool>(s.column_int64(0) != 0);
  });
}

// Runs a series of independent pattern checks and gives up at the first hit. True means that none
// of them matched.
bool digest_secret_filter(std::string_view text) {
  // These are matched with their case and anywhere in the text, while the checks on `lower` ignore
  // case.
  for (std::string_view prefix : {"sk-", "ghp_", "github_pat_", "gho_", "xoxb-"})
    if (text.find(prefix) != std::string_view::npos) return false;
  const std::string lower = ascii_lower(text);
  if (lower.find("service_role") != std::string::npos) return false;

  // A JSON Web Token starts with these letters and joins its parts with dots, so the run up to the
  // next space must also hold a dot before the text is rejected.
  if (auto at = text.find("eyJ"); at != std::string_view::npos) {
    std::size_t end = at;
    while (end < text.size() && !is_unicode_space_at(text, end)) ++end;
    if (text.substr(at, end - at).find('.') != std::string_view::npos) return false;
  }
  for (std::string_view scheme : {"postgres://", "postgresql://"}) {
    auto at = lower.find(scheme);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(text).substr(at + scheme.size());
    rest = rest.substr(0, rest.find_first_of("/ \n"));
    if (rest.find('@') != std::string_view::npos && rest.find(':') != std::string_view::npos)
      return false;
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    // On the last line `nl` is npos, which substr takes as "to the end".
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    // The first = or : splits the line, and the key is compared in upper case. "mail_api_key: abc"
    // is rejected, while "mail_api_key:" passes because its value is empty.
    auto sep = line.find_first_of("=:");
    if (sep != std::string_view::npos) {
      const std::string key = ascii_upper(trim(line.substr(0, sep)));
      const std::string_view value = trim(line.substr(sep + 1));
      if (!value.empty() && (ends_with(key, "_API_KEY") || ends_with(key, "_TOKEN"))) return false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return true;
}

// Walks kSections rather than the rows, so the output order is fixed whatever the order of `rows`,
// and a row with an unknown key does not appear. A section without a row or with a blank body gets
// no heading; if that holds for all of them, the result is empty.
std::string render_state_digest_md(const std::vector<DigestRow>& rows) {
  std::string out;
  for (const auto& section : kSections) {
    const DigestRow* row = nullptr;
    for (const auto& r : rows)
      if (r.section_key == section.key) {
        row = &r;
        break;
      }
    if (!row) continue;
    const std::string shortened = shorten_for_mirror(row->body_md);
    const std::string_view body = trim(shortened);
    if (body.empty()) continue;
    // Puts a blank line between two sections and none before the first.
    if (!out.empty()) out += '\n';
    out += "## ";
    out += section.heading;
    out += '\n';
    out += body;
    out += '\n';
  }
  return out;
}

namespace {

struct Mirror {
  std::filesystem::path root;
  std::string text;
};

// Gathers all that the file write needs before any file is touched, so a failed query leaves the
// present mirror as it was. Rows and root are read in two separate pool calls.
Result<Mirror> render_mirror(const db::PoolHandle& pool, std::string_view project_id) {
  ASSIGN_OR_RETURN(auto rows, list_internal(pool, project_id));
  std::string text = render_state_digest_md(rows);
  ASSIGN_OR_RETURN(auto root, pool.run_sync([&](db::Connection& c) {
    return worktree::root_owner_for_view(c, project_id);
  }));
  return Mirror{std::move(root), std::move(text)};
}

}  // namespace

Result<void> write_state_digest_md(const db::PoolHandle& pool, std::string_view project_id) {
  ASSIGN_OR_RETURN(Mirror mirror, render_mirror(pool, project_id));
  return projects::replace_planning_artifact(mirror.root, kMirrorFileName, mirror.text);
}

// Failures to read the rows or to find the root are still returned; just the result of the file
// write is dropped.
Result<void> refresh_state_digest_md(const db::PoolHandle& pool, std::string_view project_id) {
  ASSIGN_OR_RETURN(Mirror mirror, render_mirror(pool, project_id));
  projects::write_planning_artifact(mirror.root, kMirrorFileName, mirror.text);
  return {};
}

// A successful result holding nothing means that no proposal is waiting, which callers must keep
// apart from a failed query.
Result<std::optional<PendingDiffRow>> get_pending_internal(const db::PoolHandle& pool,
                                                           std::string_view project_id) {
  auto row = pool.run_sync([&](db::Connection& c) -> Result<std::optional<PendingDiffRow>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT project_id, pending_diff_json, created_at FROM "
                               "state_digest_pending WHERE project_id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool found, s.step());
    if (!found) return std::optional<PendingDiffRow>();
    return std::optional<PendingDiffRow>(
        PendingDiffRow{s.column_text(0), s.column_text(1), s.column_text(2)});
  });
  if (!row) return std::unexpected(prefixed("get state_digest_pending: ", row.error()));
  return row;
}

// Succeeds also when the project has no pending row, since deleting nothing is no error in SQL.
Result<void> clear_pending_internal(const db::PoolHandle& pool, std::string_view project_id) {
  auto done = pool.run_sync([&](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("DELETE FROM state_digest_pending WHERE project_id = ?1"));
    TRY(s.bind(1, project_id));
    return s.run();
  });
  if (!done) return std::unexpected(prefixed("clear state_digest_pending: ", done.error()));
  return {};
}

}  // namespace qb::state_digest
