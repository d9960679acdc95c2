#pragma once
// The plans of a project's planning folder, for the code auto-approval: one
// entry per "<id>-PLAN.md" file of every phase folder under
// .planning/phases, with whether the plan has its "<id>-SUMMARY.md" and
// whether its phase passed verification. Read from the file system only,
// never through git; links inside the folder are neither followed nor listed.
//
//   std::vector<PlanFile> plans = co_await list_plan_files(root);

#include <boost/json/value.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "util/rt/task.h"

namespace qb::workspace_git {

struct PlanFile {
  std::string key{};    // "<phase>__<plan file name without .md>"
  std::string phase{};  // the phase folder's name
  bool has_summary = false;
  bool phase_verified = false;
  friend bool operator==(const PlanFile&, const PlanFile&) = default;
};

enum class VerificationStatus { None, NotPassed, Passed };

// The front matter "status:" of the folder's "*-VERIFICATION.md" and
// "VERIFICATION.md" regular files (links and folders skipped, the first
// 64 KiB of each read): Passed as soon as one says exactly "passed",
// NotPassed when some gave another status, None otherwise. Blocking.
VerificationStatus verification_status(const std::filesystem::path& phase_folder);
inline bool phase_is_verified(const std::filesystem::path& phase_folder) {
  return verification_status(phase_folder) == VerificationStatus::Passed;
}

// Phase folders and plan names in ascending byte order; a missing folder
// gives none and an unreadable phase is skipped. Blocking.
std::vector<PlanFile> list_plan_files_blocking(const std::filesystem::path& project);
// The same on a blocking thread.
rt::Task<std::vector<PlanFile>> list_plan_files(std::filesystem::path project);

}  // namespace qb::workspace_git
