#pragma once
// The first step of most GSD commands: the project's folder, in shell mode
// only; and the link checks of the project's `.planning` folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/engine_gate.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::gsd {

inline constexpr std::string_view kShellModeOnlyText = "the GSD chain runs in shell mode only";
inline constexpr std::string_view kPlanningLinkText =
    "The .planning folder links outside this project, so Quillbark does not read it.";
inline constexpr std::string_view kConfigLinkText =
    "The .planning/config.json file links outside this project, so Quillbark does not read or "
    "change it.";

struct ProjectFolder {
  std::string project_id;
  std::filesystem::path folder;
};

// Nothing when `.planning` and its `config.json` may be used; else the
// sentence of the first check that fails. Links are followed only to see
// where they lead; paths are compared exactly.
std::optional<std::string> planning_link_refusal(const std::filesystem::path& project);

// A missing `.planning` passes; a link passes only when it resolves inside
// the project; any other failure to read its entry refuses.
bool planning_folder_inside(const std::filesystem::path& project);

// Fails with "the GSD chain runs in shell mode only" while the engine is on
// (a missing engine state counts as on), else with the folder lookup's text.
rt::Task<Result<ProjectFolder>> gsd_project_folder(std::shared_ptr<const agents::EngineGate> gate,
                                                   std::shared_ptr<const db::PoolRegistry> db,
                                                   std::string project_id);

}  // namespace qb::gsd
