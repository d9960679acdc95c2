/*
 * Returns a file's text once its real location is known to lie under the real project root. The
 * path is resolved first, links included, and the containment check runs on the result; that same
 * resolved path then goes to a blocking worker for the read.
 */
#include "agents/file_pre_image.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/text.h"

namespace qb::agents {

namespace {

namespace fs = std::filesystem;

Result<void> escapes() {
  return fail(ErrorKind::InvalidInput, "path escapes project root");
}

// Component by component and exactly: folders here differ by case.
bool within(const fs::path& target, const fs::path& root) {
  // Comparing whole components keeps /work/application out of /work/app, which a plain string
  // prefix would let in. The root itself counts as within.
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing separator
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

Result<std::string> read_utf8(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(ErrorKind::Io, os_error_text(errno));
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, not on `in`, so it passes the check below and gives
  // an empty string.
  text << in.rdbuf();
  if (in.bad()) return fail(ErrorKind::Io, os_error_text(errno));
  std::string bytes = std::move(text).str();
  if (!is_valid_utf8(bytes))
    return fail(ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace

Result<fs::path> resolve_pre_image_target(const std::string& path,
                                          const std::string& project_root) {
  const fs::path given(path);
  if (given.is_relative()) {
    // Any ".." in a relative path is refused, even in "src/../a.txt", which would stay inside.
    // Absolute paths skip this and are judged by where they resolve.
    for (const auto& part : given)
      if (part == "..") return std::unexpected(escapes().error());
  }
  std::error_code ec;
  // The root is resolved as well; if it were itself a link, resolved targets would not start with
  // its given spelling.
  const fs::path root = fs::canonical(project_root, ec);
  if (ec) return fail(ErrorKind::NotFound, "project root does not exist");
  if (!fs::is_directory(root, ec))
    return fail(ErrorKind::InvalidInput, "project root is not a directory");
  const fs::path target = given.is_absolute() ? given : root / given;
  fs::path resolved;
  // A link counts as there even when it leads nowhere: reading it would follow it.
  if (fs::exists(fs::symlink_status(target, ec))) {
    resolved = fs::canonical(target, ec);
    if (ec) return fail(ErrorKind::NotFound, "could not resolve target path");
  } else {
    // A missing file cannot be made canonical, so only its parent is, and the name is added back.
    // For /p/src/new.txt with /p/src linking to /other, the result is /other/new.txt, which the
    // check against /p refuses.
    const fs::path lexical = target.lexically_normal();
    fs::path name = lexical.filename();
    fs::path parent = lexical.parent_path();
    if (!target.has_parent_path() || parent.empty())
      return fail(ErrorKind::InvalidInput, "target has no parent directory");
    // A trailing separator, as in "/p/src/new/", leaves an empty name and ends here when nothing
    // exists at that path.
    if (name.empty() || name == "." || name == "..")
      return fail(ErrorKind::InvalidInput, "target has no file name");
    const fs::path real_parent = fs::canonical(parent, ec);
    if (ec) return fail(ErrorKind::NotFound, "target parent directory does not exist");
    resolved = real_parent / name;
  }
  if (!within(resolved, root)) return std::unexpected(escapes().error());
  return resolved;
}

rt::Task<Result<std::string>> agent_read_file_pre_image(std::string path,
                                                        std::string project_root) {
  // A missing file can pass this step; it then fails in the read as an Io error.
  auto target = resolve_pre_image_target(path, project_root);
  if (!target) co_return std::unexpected(target.error());
  auto job = [file = *target] { return read_utf8(file); };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace qb::agents
