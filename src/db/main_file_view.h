#pragma once
// Read-only connections that see a write-ahead-log database's main file
// alone, as the rollback-journal file a byte copy of it becomes: pages still
// in the log are not seen, whatever commits meanwhile. The start-up backup
// checks these bytes while it copies them, then proves the copy equal to
// them.
//
//   MainFileView view;
//   ASSIGN_OR_RETURN(ViewReader reader, view.open_reader(path));

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

struct sqlite3;

namespace qb::db {

// The byte of the database header that names the file format versions (two
// bytes: 1 for a rollback journal, 2 for a write-ahead log).
inline constexpr std::size_t kFormatVersionsAt = 18;

struct CloseReader {
  void operator()(sqlite3* db) const noexcept;
};
// A read-only connection of the plain C interface.
using ViewReader = std::unique_ptr<sqlite3, CloseReader>;

class MainFileView {
 public:
  MainFileView();
  // Only once every connection opened by open_reader is closed.
  ~MainFileView();
  MainFileView(const MainFileView&) = delete;
  MainFileView& operator=(const MainFileView&) = delete;

  // A connection on `path` with the settings for a file from outside
  // (defensive, no trusted schema).
  Result<ViewReader> open_reader(const std::filesystem::path& path) const;

  // What the view's file functions share with it.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Marks the header bytes in `bytes`, which start at `offset` of the file, as
// a rollback-journal file's where they cover the format versions.
void mark_rollback_journal_bytes(char* bytes, std::size_t size, std::int64_t offset);

// Every row of "PRAGMA <pragma>" as text; an error names the pragma and `path`.
Result<std::vector<std::string>> view_pragma_rows(sqlite3* db, std::string_view pragma,
                                                  const std::filesystem::path& path);

}  // namespace qb::db
