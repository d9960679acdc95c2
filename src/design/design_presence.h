#pragma once
// Whether a project has an authored design that build turns should follow,
// answered cheaply from which files exist and hold text, without running the
// self-check. A design changed during the last 2 seconds is still being
// written and is not yet a reference. Blocking; never fails.
//
//   if (design_presence(root, std::chrono::system_clock::now()) == DesignPresence::Complete) ...

#include <chrono>
#include <filesystem>
#include <string_view>

namespace qb::design {

enum class DesignPresence { Absent, Incomplete, Complete };
std::string_view to_string(DesignPresence presence);

// Absent: no usable design folder (refused, not listable or empty).
// Complete: tokens.css, layout.md and assumptions.md hold text, a slug-named
// screen folder holds an HTML file with text, and nothing in the folder was
// modified within 2 seconds of `now` (or after it). Otherwise incomplete.
DesignPresence design_presence(const std::filesystem::path& project_root,
                               std::chrono::system_clock::time_point now);

}  // namespace qb::design
