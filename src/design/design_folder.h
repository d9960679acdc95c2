#pragma once
// The one door into a project's design folder, .quillbark/design: every
// operation resolves the folder afresh, refuses a link anywhere on the way
// and anything that resolves outside the project. Blocking file work; callers
// run it on a blocking thread.
//
//   auto dir = resolve_design_dir(root);
//   if (!dir) log(dir.error().text());
//   auto listing = list_design_folder(*dir, "screens");

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::design {

struct DesignDir {
  std::filesystem::path path;  // root / ".quillbark" / "design", as joined
  std::filesystem::path canonical_root;
  std::optional<std::filesystem::path> canonical;  // none while the folder is missing
};

struct DesignDirError {
  enum class Kind { Link, Outside, Unresolved, NotRelative, Failed };
  Kind kind = Kind::Failed;
  std::string detail;  // the relative name, or the message
  // "'<name>' is a link or junction, so the design files behind it are not
  // used", "'<name>' resolves outside the project, so it is not used", "the
  // project folder could not be resolved: <message>", "'<name>' is not a
  // plain relative path", or the message itself.
  std::string text() const;
};

template <typename T>
using DesignResult = std::expected<T, DesignDirError>;

DesignResult<DesignDir> resolve_design_dir(const std::filesystem::path& project_root);

// The real path of a plain relative path inside the folder ("" is the folder).
DesignResult<std::filesystem::path> design_path(const DesignDir& dir, std::string_view relative);

struct DesignEntry {
  std::string name;
  bool folder = false;
  friend bool operator==(const DesignEntry&, const DesignEntry&) = default;
};
struct DesignListing {
  std::vector<DesignEntry> entries;  // sorted by name
  std::vector<std::string> links;    // "<folder>/<name>", the name alone at the top; sorted
};
// A folder that does not exist lists empty.
DesignResult<DesignListing> list_design_folder(const DesignDir& dir, std::string_view relative);

struct DesignWalk {
  std::vector<std::string> files, folders, links;
};
// Depth first; links are noted, never entered; at most 32 levels and 50000
// files and folders.
DesignResult<DesignWalk> walk_design_tree(const DesignDir& dir, std::string_view relative);

inline constexpr std::uintmax_t kDesignReadCap = 64ull * 1024 * 1024;
// The file's bytes: "'<name>' is not a regular file" for a folder or a link,
// "'<name>' is larger than the read cap" past 64 MiB.
DesignResult<std::string> read_design_file(const DesignDir& dir, std::string_view relative);

// The names of the entries of imported/, sorted; empty when there is none.
DesignResult<std::vector<std::string>> list_imported_handoffs(const DesignDir& dir);

}  // namespace qb::design
