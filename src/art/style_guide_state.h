#pragma once
// What the game's style guide holds, as read from docs/bible/bible.json: its
// brief texts and its rules. A project without the file has an empty style
// guide; a file that cannot be read makes the style guide unusable.

#include <cstddef>
#include <filesystem>
#include <string>

namespace qb::art {

struct StyleGuideState {
  bool unusable = false;
  // The brief's texts joined; blank when nothing is filled in.
  std::string brief_text;
  std::size_t style_entries = 0;
};

StyleGuideState read_style_guide_state(const std::filesystem::path& project_folder);

// Blank brief texts and no rules.
bool style_guide_empty(const StyleGuideState& state);

}  // namespace qb::art
