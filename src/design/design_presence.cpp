/*
 * Grades a design folder in steps, and the first step that fails decides the answer: a folder that
 * can be listed and is not empty, then every walked file settled, then the three required files,
 * then one screen page. Complete is returned only from inside the screen loop. No state is kept,
 * so each call reads the folder afresh.
 */
#include "design/design_presence.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "agents/input/prompt_images.h"
#include "core/project_files/file_content.h"
#include "design/design_folder.h"

namespace qb::design {

namespace {

constexpr std::chrono::seconds kSettling{2};

// A design file is a plain file of at most 512 KiB that holds text.
bool has_text(const DesignDir& dir, std::string_view relative) {
  auto path = design_path(dir, relative);
  if (!path) return false;
  struct stat st {};
  // A file of exactly the limit passes; a larger one is refused before its content is looked at.
  if (::lstat(path->c_str(), &st) != 0 ||
      static_cast<std::uintmax_t>(st.st_size) > project_files::kContentCheckedBytes)
    return false;
  return project_files::file_has_content(path->parent_path(), path->filename().string());
}

bool settled(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Seconds and nanoseconds are added before the cast so that the fraction counts: changed at 10.9
  // s and asked at 12.5 s is 1.6 s, not yet settled.
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return modified <= now && now - modified >= kSettling;
}

bool ends_with_html(std::string name) {
  // tolower needs an unsigned char value; a negative char would be undefined behaviour.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.ends_with(".html");
}

}  // namespace

std::string_view to_string(DesignPresence presence) {
  switch (presence) {
    case DesignPresence::Absent:
      return "absent";
    case DesignPresence::Incomplete:
      return "incomplete";
    case DesignPresence::Complete:
      return "complete";
  }
  return "absent";
}

DesignPresence design_presence(const std::filesystem::path& project_root,
                               std::chrono::system_clock::time_point now) {
  auto dir = resolve_design_dir(project_root);
  if (!dir) return DesignPresence::Absent;
  auto top = list_design_folder(*dir, "");
  // A folder that holds just a link is not empty, so it goes on to the later steps.
  if (!top || (top->entries.empty() && top->links.empty())) return DesignPresence::Absent;
  auto walk = walk_design_tree(*dir, "");
  if (!walk) return DesignPresence::Incomplete;
  for (const auto& file : walk->files) {
    auto path = design_path(*dir, file);
    if (!path || !settled(*path, now)) return DesignPresence::Incomplete;
  }
  for (std::string_view required : {"tokens.css", "layout.md", "assumptions.md"})
    if (!has_text(*dir, required)) return DesignPresence::Incomplete;
  auto screens = list_design_folder(*dir, "screens");
  if (!screens) return DesignPresence::Incomplete;
  for (const auto& screen : screens->entries) {
    if (!screen.folder || !agents::is_slug_id(screen.name)) continue;
    auto files = list_design_folder(*dir, "screens/" + screen.name);
    // A screen folder that cannot be listed is passed over, since another one may still qualify.
    if (!files) continue;
    for (const auto& file : files->entries)
      if (!file.folder && ends_with_html(file.name) &&
          has_text(*dir, "screens/" + screen.name + "/" + file.name))
        return DesignPresence::Complete;
  }
  return DesignPresence::Incomplete;
}

}  // namespace qb::design
