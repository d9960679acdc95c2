/*
 * Unpacks a gzip-compressed tar held in memory into a "package" folder below a destination.
 * extract_kit_archive goes over the bytes twice: the first pass checks names, types, duplicates
 * and limits of all entries and writes nothing, and only then does the second pass open a new
 * reader and write. In the first pass RawTypeFlags reads the same bytes in step with the tar
 * reader to supply the type flags. A failure in the second pass leaves what was already written in
 * place, so the caller has to remove the destination.
 */
#include "gsd/kit/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/project_files/project_path.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// The reader works directly on the given bytes without copying them, so they must outlive it.
Result<ArchivePtr> open_reader(std::string_view bytes) {
  ArchivePtr reader(archive_read_new(), archive_read_free);
  if (!reader) return fail(ErrorKind::Internal, "cannot read the archive: out of memory");
  // Only gzip and tar are enabled, so libarchive does not try its other filters and formats on the
  // data.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(ErrorKind::InvalidInput,
                fmt::format("cannot read the archive: {}", archive_error_string(reader.get())
                                                               ? archive_error_string(reader.get())
                                                               : "unknown error"));
  // The reader falls back to reading the bytes as they are when no
  // decompressor claims them; a kit archive is always gzip.
  if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
    return fail(ErrorKind::InvalidInput,
                "cannot read the archive: the data is not gzip-compressed");
  return reader;
}

// libarchive may have no text for an error, and building a std::string from a null pointer is
// undefined.
std::string reader_error(struct archive* reader) {
  const char* text = archive_error_string(reader);
  return text ? text : "unknown error";
}

// The tar reader hands contiguous files and types it does not know over as
// regular files. This walks the decompressed bytes beside it to read each
// entry's own type flag.
class RawTypeFlags {
 public:
  static Result<RawTypeFlags> open(std::string_view bytes) {
    RawTypeFlags flags;
    flags.reader_.reset(archive_read_new());
    if (!flags.reader_) return fail(ErrorKind::Internal, "cannot read the archive: out of memory");
    archive_read_support_filter_gzip(flags.reader_.get());
    // The raw format presents the whole decompressed stream as the data of a single entry. One
    // header call opens it, and from then on archive_read_data delivers the tar's own bytes,
    // headers included.
    archive_read_support_format_raw(flags.reader_.get());
    struct archive_entry* entry = nullptr;
    if (archive_read_open_memory(flags.reader_.get(), bytes.data(), bytes.size()) != ARCHIVE_OK ||
        archive_read_next_header(flags.reader_.get(), &entry) != ARCHIVE_OK)
      return fail(ErrorKind::InvalidInput,
                  "cannot read the archive: " + reader_error(flags.reader_.get()));
    return flags;
  }

  // The type flag of the entry whose headers begin at `position` of the
  // decompressed stream, after its extended and long-name headers.
  Result<char> type_at(std::int64_t position) {
    // The stream only runs forward, so positions must not go back behind what was already read.
    // Entries that were not asked about are simply skipped over by the next call.
    if (position < consumed_)
      return fail(ErrorKind::InvalidInput, "cannot read an archive entry: headers out of order");
    TRY(skip(position - consumed_));
    while (true) {
      // A tar header is one block of 512 bytes with the type flag at offset 156.
      char block[512];
      TRY(read(block, sizeof block));
      const char flag = block[156];
      // These four are headers about the following entry or entries: pax extended (x), pax global
      // (g), long name (L) and long link target (K). Their data follows and then another header,
      // so the loop goes on until it meets the entry's own.
      if (flag != 'x' && flag != 'g' && flag != 'L' && flag != 'K') return flag;
      // Data is padded to whole blocks: a size of 100 skips 512 bytes, 512 skips 512, 513 skips
      // 1024 and 0 skips none.
      TRY(skip((size_of(block) + 511) / 512 * 512));
    }
  }

 private:
  // Leaves the reader null; open is the only way to get an object from outside, and it fills the
  // reader in.
  RawTypeFlags() : reader_(nullptr, archive_read_free) {}

  // Reads the size field, 12 bytes at offset 124 of the header.
  static std::int64_t size_of(const char* block) {
    const auto* field = reinterpret_cast<const unsigned char*>(block + 124);
    std::int64_t size = 0;
    // A set top bit marks the binary form used for large sizes: the other 11 bytes are a
    // big-endian number. A result that comes out negative counts as 0, so skip is not given a
    // negative count.
    if (field[0] & 0x80) {
      for (int i = 1; i < 12; ++i) size = (size << 8) | field[i];
      return size < 0 ? 0 : size;
    }
    int i = 0;
    while (i < 12 && (field[i] == ' ' || field[i] == 0)) ++i;
    // The usual form is octal text, ended by the first character that is not an octal digit. The
    // digits 00000000144 give 1*64 + 4*8 + 4 = 100.
    for (; i < 12 && field[i] >= '0' && field[i] <= '7'; ++i) size = size * 8 + (field[i] - '0');
    return size;
  }

  // Fills the buffer completely or fails. archive_read_data may return less than asked, hence the
  // loop, and an end of the stream before the buffer is full is a truncated archive.
  Result<void> read(char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const la_ssize_t n = archive_read_data(reader_.get(), out + done, size - done);
      if (n < 0)
        return fail(ErrorKind::InvalidInput,
                    "cannot read an archive entry: " + reader_error(reader_.get()));
      if (n == 0)
        return fail(ErrorKind::InvalidInput, "cannot read an archive entry: truncated archive");
      done += static_cast<std::size_t>(n);
    }
    // Counted only after a complete read. type_at relies on this being the exact position in the
    // decompressed stream.
    consumed_ += static_cast<std::int64_t>(size);
    return {};
  }

  // Compressed data cannot be seeked, so skipping means reading and discarding, at most 64 KiB at
  // a time. A count of 0 does nothing.
  Result<void> skip(std::int64_t count) {
    char buffer[65536];
    while (count > 0) {
      const auto step = static_cast<std::size_t>(std::min<std::int64_t>(count, sizeof buffer));
      TRY(read(buffer, step));
      count -= static_cast<std::int64_t>(step);
    }
    return {};
  }

  ArchivePtr reader_;
  std::int64_t consumed_ = 0;
};

std::string entry_refusal(std::string_view name, std::string_view reason) {
  return fmt::format("refused archive entry '{}': {}", name, reason);
}

// The reason the entry is refused, or empty when it passes the name checks.
std::string check_entry(std::string_view name, mode_t type, bool is_link, bool is_hardlink,
                        bool plain_type, std::vector<std::string>& below_package) {
  // Links are tested before the type, so that the refusal names them instead of giving the general
  // reason below.
  if (is_link) return "symbolic link";
  if (is_hardlink) return "hard link";
  if ((type != AE_IFREG && type != AE_IFDIR) || !plain_type)
    return "not a regular file or directory";
  if (name.empty()) return "empty name";
  if (name.find('\\') != std::string_view::npos) return "backslash in an archive path";
  if (name.starts_with('/')) return "absolute path";
  std::string_view trimmed = name;
  // Folder names usually end in a slash; without this, "package/lib/" would split into package,
  // lib and an empty part.
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::vector<std::string_view> parts;
  // Splits at each slash and keeps empty parts: "package/bin/install.js" gives package, bin and
  // install.js. The loop ends after the part that has no slash behind it.
  for (std::size_t start = 0;;) {
    const auto slash = trimmed.find('/', start);
    parts.push_back(trimmed.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.front() != "package") return "outside package/";
  // Cleared here because the caller reuses the vector from entry to entry. It is filled again only
  // when the name passes, without the leading "package".
  below_package.clear();
  // The package folder itself is accepted with no parts below it, but a file of that name is
  // refused.
  if (parts.size() == 1) return type == AE_IFDIR ? "" : "package is not a directory";
  // Tested before check_relative_path so that the refusal states this reason.
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (parts[i] == "." || parts[i] == "..") return "relative traversal component";
  std::string rest;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) rest += '/';
    rest += parts[i];
  }
  auto checked = project_files::check_relative_path(rest);
  if (!checked) return checked.error();
  below_package = std::move(*checked);
  return "";
}

Result<void> make_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  // Saved at once, since the lstat below can overwrite errno.
  const int err = errno;
  struct stat st {};
  // lstat reports a link as a link, so a symbolic link to a folder is not accepted as an existing
  // folder.
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(ErrorKind::Io, errno_text(err));
}

// Creates the folders below the destination one by one, refusing any that
// exists as something other than a plain folder.
Result<void> make_parents(const fs::path& destination, const std::vector<std::string>& parts,
                          std::size_t count) {
  // The destination itself is not created here and must exist. With a smaller count the last parts
  // are left out, which is how a file's own name is kept from becoming a folder.
  fs::path at = destination;
  for (std::size_t i = 0; i < count; ++i) {
    at /= parts[i];
    TRY(make_dir(at));
  }
  return {};
}

// The parts must start with "package": an empty list would make the size minus one below wrap
// around.
Result<void> unpack_entry(struct archive* reader, struct archive_entry* entry,
                          const fs::path& destination, const std::vector<std::string>& parts) {
  const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
  if (is_dir) {
    TRY(make_parents(destination, parts, parts.size()));
  } else {
    TRY(make_parents(destination, parts, parts.size() - 1));
  }
  fs::path target = destination;
  for (const auto& part : parts) target /= part;
  // The parents were all made or found as plain folders, none a link, so
  // the target stays inside the destination.
  if (!is_dir) {
    // The archive's mode is reduced to two cases: an execute bit for owner, group or others gives
    // 0755, and no such bit gives 0644. So 0700 becomes 0755 and 0600 becomes 0644, and
    // set-user-ID bits are dropped.
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    // O_EXCL makes an existing file an error instead of overwriting it, so the destination must
    // not already hold the archive's files. It also refuses a link at the target's name.
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(ErrorKind::Io, errno_text(errno));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      // Each block comes with its offset in the file, and the data is written at that offset, not
      // at a running position.
      const int rc = archive_read_data_block(reader, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) {
        ::close(fd);
        return fail(ErrorKind::Io, reader_error(reader));
      }
      const char* data = static_cast<const char*>(block);
      std::size_t done = 0;
      // pwrite may write only part of the block or be interrupted by a signal; the loop carries on
      // from the bytes already written.
      while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, offset + done);
        if (n < 0) {
          if (errno == EINTR) continue;
          // Kept before close, which can change errno.
          const int err = errno;
          ::close(fd);
          return fail(ErrorKind::Io, errno_text(err));
        }
        done += static_cast<std::size_t>(n);
      }
    }
    // The umask may have narrowed the mode; the kit expects exactly these.
    ::fchmod(fd, mode);
    // Must come after the last write, because writing would set the modification time anew. The
    // entry's time is used for both the access and the modification time.
    if (archive_entry_mtime_is_set(entry)) {
      const timespec times[2] = {{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)},
                                 {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
      ::futimens(fd, times);
    }
    // Some file systems report a failed write only on close, so its result counts as part of the
    // unpacking.
    if (::close(fd) != 0) return fail(ErrorKind::Io, errno_text(errno));
  } else {
    ::chmod(target.c_str(), 0755);
    if (archive_entry_mtime_is_set(entry)) {
      const timespec times[2] = {{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)},
                                 {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
      ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  return {};
}

}  // namespace

// On success returns the "package" folder inside the destination. The bytes must stay unchanged
// during the call, as the second pass relies on what the first one checked.
Result<fs::path> extract_kit_archive(std::string_view bytes, const fs::path& destination,
                                     const ExtractLimits& limits) {
  {
    ASSIGN_OR_RETURN(ArchivePtr reader, open_reader(bytes));
    ASSIGN_OR_RETURN(RawTypeFlags flags, RawTypeFlags::open(bytes));
    std::set<std::string, std::less<>> seen;
    std::uint64_t accepted = 0;
    std::uint64_t total = 0;
    std::vector<std::string> parts;
    while (true) {
      struct archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(reader.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      // A warning still delivers a usable entry, so it goes through the same checks as the others.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
        return fail(ErrorKind::InvalidInput,
                    "cannot read an archive entry: " + reader_error(reader.get()));
      // A pax global header never arrives here: the reader takes it in
      // itself, so it is neither counted nor checked.
      const char* raw = archive_entry_pathname(entry);
      const std::string name = raw ? raw : "";
      if (!is_valid_utf8(name))
        return fail(ErrorKind::InvalidInput, "refused archive entry: name is not valid UTF-8");
      const bool is_link =
          archive_entry_symlink(entry) != nullptr || archive_entry_filetype(entry) == AE_IFLNK;
      const bool is_hardlink = archive_entry_hardlink(entry) != nullptr;
      bool plain_type = true;
      if (!is_link && !is_hardlink && archive_entry_filetype(entry) == AE_IFREG) {
        // The header position is an offset in the decompressed stream, the same measure
        // RawTypeFlags counts in. It is asked only for entries the tar reader calls regular files,
        // as links and other types are judged by check_entry without the flag.
        ASSIGN_OR_RETURN(char flag, flags.type_at(archive_read_header_position(reader.get())));
        // A plain file has the flag '0' or, in old archives, a zero byte. Flag '7', a contiguous
        // file, is refused here although the tar reader calls it regular, and so are sparse files.
        plain_type = (flag == '0' || flag == '\0') && archive_entry_sparse_count(entry) == 0;
      }
      const std::string reason =
          check_entry(name, archive_entry_filetype(entry), is_link, is_hardlink, plain_type, parts);
      if (!reason.empty()) return fail(ErrorKind::InvalidInput, entry_refusal(name, reason));
      // Trailing slashes are dropped so that "package/a" and "package/a/" count as the same entry.
      std::string key = name;
      while (key.ends_with('/')) key.pop_back();
      if (seen.contains(key))
        return fail(ErrorKind::InvalidInput, entry_refusal(name, "duplicate entry"));
      // Tested before counting: with a limit of 3, the third entry passes and the fourth is
      // refused.
      if (accepted >= limits.max_entries)
        return fail(ErrorKind::InvalidInput, "refused archive: too many entries");
      // An entry with no size, or a negative one, adds 0 to the total.
      const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
      const std::uint64_t size = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
      // The sum stops at the largest value instead of wrapping round to a small number that would
      // pass the limit. With 5 left up to the maximum, an entry of 10 sets the total to the
      // maximum.
      total = size > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + size;
      // The sizes come from the headers, so a too large archive is refused before a byte is
      // written. A total equal to the limit passes.
      if (total > limits.max_total_bytes)
        return fail(ErrorKind::InvalidInput, "refused archive: unpacked size is too large");
      seen.insert(std::move(key));
      ++accepted;
    }
    if (accepted == 0) return fail(ErrorKind::InvalidInput, "archive is empty");
  }
  std::error_code ec;
  // The first change on disk; a refusal in the first pass leaves no destination behind.
  fs::create_directories(destination, ec);
  if (ec) return fail(ErrorKind::Io, "cannot create the extraction directory: " + ec.message());

  // A libarchive reader cannot be rewound, so the second pass needs a new one.
  ASSIGN_OR_RETURN(ArchivePtr reader, open_reader(bytes));
  std::vector<std::string> parts;
  while (true) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return fail(ErrorKind::InvalidInput,
                  "cannot read an archive entry: " + reader_error(reader.get()));
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // Called mainly to split the name into parts again. The link and type arguments are fixed,
    // since the first pass has already judged those on the same bytes.
    const std::string reason =
        check_entry(name, archive_entry_filetype(entry), false, false, true, parts);
    if (!reason.empty())
      return fail(ErrorKind::InvalidInput,
                  entry_refusal(name, "would leave the extraction directory"));
    // check_entry leaves "package" out of the parts, so it is put back; for the package folder
    // itself this is the whole path.
    std::vector<std::string> full{"package"};
    full.insert(full.end(), parts.begin(), parts.end());
    if (auto unpacked = unpack_entry(reader.get(), entry, destination, full); !unpacked)
      return fail(ErrorKind::Io,
                  fmt::format("cannot unpack '{}': {}", name, unpacked.error().message()));
  }
  const fs::path package = destination / "package";
  struct stat st {};
  if (::lstat(package.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ErrorKind::InvalidInput, "archive has no package directory");
  return package;
}

// The parent must exist. mkdtemp replaces the six X's in the buffer itself, so afterwards the
// pattern is the path of the new folder, which only its owner can access. Removing it is up to the
// caller.
Result<fs::path> make_temp_folder(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(ErrorKind::Io, "cannot create a temp directory: " + errno_text(errno));
  return fs::path(pattern);
}

}  // namespace qb::gsd
