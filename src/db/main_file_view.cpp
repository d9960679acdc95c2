/*
 * Gives SQLite a second way into a database file by wrapping the platform's default VFS. The
 * constructor copies that VFS, replaces its open and access functions and registers the copy under
 * a name of its own, which open_reader then passes to SQLite. Each file opened that way carries a
 * method table that forwards to the base file; only reads of the main database are altered, in
 * memory, by mark_rollback_journal_bytes. The callbacks reach the shared State through pAppData,
 * so it has to outlive the connections.
 */
#include "db/main_file_view.h"

#include <fmt/format.h>

#include <atomic>

#include "db/connection.h"
#include "db/sqlite.h"

namespace qb::db {

struct MainFileView::State {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  std::string name;
};

namespace {

// What SQLite holds for a file opened through the view: the base VFS's own
// file follows in the same allocation.
struct ViewHandle {
  // Has to stay the first member: SQLite only knows the sqlite3_file pointer, and handle() casts
  // it back to the whole struct.
  sqlite3_file file;
  bool main_file;
  sqlite3_file* real;
};

ViewHandle& handle(sqlite3_file* file) {
  return *reinterpret_cast<ViewHandle*>(file);
}
sqlite3_file* real(sqlite3_file* file) {
  return handle(file).real;
}

int view_close(sqlite3_file* file) {
  return real(file)->pMethods->xClose(real(file));
}

int view_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  const int rc = real(file)->pMethods->xRead(real(file), out, amount, offset);
  // A short read counts as well, because xRead then fills the rest of the buffer with zeros and
  // all `amount` bytes are defined. Other files, such as a journal, hold unrelated data at the
  // same offset and must pass unchanged.
  if (handle(file).main_file && (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ))
    mark_rollback_journal_bytes(static_cast<char*>(out), static_cast<std::size_t>(amount), offset);
  return rc;
}

int view_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return real(file)->pMethods->xWrite(real(file), data, amount, offset);
}

int view_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return real(file)->pMethods->xTruncate(real(file), size);
}

int view_sync(sqlite3_file* file, int flags) {
  return real(file)->pMethods->xSync(real(file), flags);
}

int view_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real(file)->pMethods->xFileSize(real(file), size);
}

int view_lock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xLock(real(file), level);
}

int view_unlock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xUnlock(real(file), level);
}

int view_check_reserved(sqlite3_file* file, int* out) {
  return real(file)->pMethods->xCheckReservedLock(real(file), out);
}

int view_file_control(sqlite3_file* file, int op, void* arg) {
  return real(file)->pMethods->xFileControl(real(file), op, arg);
}

int view_sector_size(sqlite3_file* file) {
  return real(file)->pMethods->xSectorSize(real(file));
}

int view_device_characteristics(sqlite3_file* file) {
  return real(file)->pMethods->xDeviceCharacteristics(real(file));
}

// Version 1: no shared memory (the view is a rollback-journal file, which
// never reads the log) and no memory map, whose reads would pass the mark.
constexpr sqlite3_io_methods kViewMethods = {
    .iVersion = 1,
    .xClose = view_close,
    .xRead = view_read,
    .xWrite = view_write,
    .xTruncate = view_truncate,
    .xSync = view_sync,
    .xFileSize = view_file_size,
    .xLock = view_lock,
    .xUnlock = view_unlock,
    .xCheckReservedLock = view_check_reserved,
    .xFileControl = view_file_control,
    .xSectorSize = view_sector_size,
    .xDeviceCharacteristics = view_device_characteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

int view_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags) {
  auto* view = static_cast<MainFileView::State*>(vfs->pAppData);
  ViewHandle& h = handle(file);
  // The first byte after this struct; szOsFile, as set in the constructor, reserves the room for
  // it.
  h.real = reinterpret_cast<sqlite3_file*>(&h + 1);
  // Cleared beforehand so that, after a failed open, a non-null value can only come from the base
  // VFS and means its xClose is still owed.
  h.real->pMethods = nullptr;
  h.main_file = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const int rc = view->base->xOpen(view->base, name, h.real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (h.real->pMethods != nullptr) h.real->pMethods->xClose(h.real);
    // SQLite calls xClose whenever pMethods is set, even after a failed open; null stops it from
    // closing the base file a second time.
    h.file.pMethods = nullptr;
    return rc;
  }
  h.file.pMethods = &kViewMethods;
  return SQLITE_OK;
}

// No log is there for the view: SQLite would otherwise open one it finds
// beside the file, whatever the header says.
int view_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  if (std::string_view(name).ends_with("-wal")) {
    *out = 0;
    return SQLITE_OK;
  }
  auto* view = static_cast<MainFileView::State*>(vfs->pAppData);
  return view->base->xAccess(view->base, name, flags, out);
}

// Numbers the VFS names, so several views can be registered in one process at once.
std::atomic<std::uint64_t> next_view{0};

}  // namespace

void CloseReader::operator()(sqlite3* db) const noexcept {
  sqlite3_close_v2(db);
}

MainFileView::MainFileView() : state_(std::make_unique<State>()) {
  static_assert(sizeof(ViewHandle) % 8 == 0, "the base VFS's file follows, aligned");
  State& s = *state_;
  s.base = sqlite3_vfs_find(nullptr);
  s.name = fmt::format("quillbark-main-file-{}", next_view.fetch_add(1));
  // Only the base VFS's open reads its own data; its other functions (but
  // the look for a log) serve this one as they are.
  s.vfs = *s.base;
  // SQLite allocates this many bytes per open file: our handle first, then the base VFS's.
  s.vfs.szOsFile = static_cast<int>(sizeof(ViewHandle)) + s.base->szOsFile;
  // SQLite keeps this pointer, so `name` must not change while the VFS is registered.
  s.vfs.zName = s.name.c_str();
  s.vfs.pNext = nullptr;
  s.vfs.pAppData = &s;
  s.vfs.xOpen = view_open;
  s.vfs.xAccess = view_access;
  // The 0 keeps this VFS from becoming the default; connections that don't ask for it by name are
  // unaffected.
  sqlite3_vfs_register(&s.vfs, 0);
}

MainFileView::~MainFileView() {
  sqlite3_vfs_unregister(&state_->vfs);
}

void mark_rollback_journal_bytes(char* bytes, std::size_t size, std::int64_t offset) {
  const auto at = static_cast<std::int64_t>(kFormatVersionsAt);
  // Both version bytes must lie inside the buffer. A read of 100 bytes at offset 0 covers 18 and
  // 19 and goes on; one of 16 bytes at offset 24 starts past them and returns.
  if (offset > at || offset + static_cast<std::int64_t>(size) < at + 2) return;
  char* versions = bytes + (at - offset);
  // Changes the caller's buffer only, and only if one of the two bytes is 2; other values stay as
  // read.
  if (versions[0] == 2 || versions[1] == 2) versions[0] = versions[1] = 1;
}

Result<ViewReader> MainFileView::open_reader(const std::filesystem::path& path) const {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                 state_->name.c_str());
  // Takes ownership before the check, as SQLite usually hands back a handle even when opening
  // fails, and the error text is read from it.
  ViewReader reader(raw);
  if (rc != SQLITE_OK)
    return fail(ErrorKind::Io, fmt::format("open {} read-only: {}", path.string(),
                                           sqlite_error(raw, rc).message()));
  int ignored = 0;
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored);
  return reader;
}

Result<std::vector<std::string>> view_pragma_rows(sqlite3* db, std::string_view pragma,
                                                  const std::filesystem::path& path) {
  const std::string sql = fmt::format("PRAGMA {}", pragma);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  std::vector<std::string> rows;
  // A failed prepare skips the loop and meets the same check below as a failed step.
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      rows.emplace_back(text != nullptr ? text : "");
    }
  }
  Result<std::vector<std::string>> out = std::move(rows);
  // Anything but SQLITE_DONE replaces the rows gathered so far, so a caller never gets a partial
  // list. The message is fetched before the statement is finalized.
  if (rc != SQLITE_DONE)
    out = fail(ErrorKind::Io,
               fmt::format("{} on {}: {}", pragma, path.string(), sqlite_error(db, rc).message()));
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace qb::db
