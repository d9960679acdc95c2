#pragma once
// Asking the installed GSD kit through its own Node scripts. The chain never
// works out the kit's planning rules itself: it runs the kit's tools script
// (or one of two small inline scripts over the kit's modules) and reads the
// answer. Every failure is one sentence for the user, without a full stop.
//
//   NodeRouterRunner router(kit_folder, cancel);
//   auto answer = router.init_manager(project, "claude");
//   if (!answer) stop_with_router_failed(answer.error());
//
// Every operation blocks its thread until the child has ended (at most its
// limit plus the kill): call it from a thread of its own or a blocking worker.
// The kit's children get a private TMPDIR (0700, under the studio's data
// folder); an "@file:" answer is read only from the "gsd" folder inside it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gsd/kit/child_run.h"
#include "gsd/router/capped_run.h"
#include "gsd/router/manager_answer.h"
#include "util/rt/cancel_token.h"

namespace qb::gsd {

template <class T>
using RouterResult = std::expected<T, std::string>;

struct ActiveHook {
  std::string cap_id;
  std::string when;
  bool operator==(const ActiveHook&) const = default;
};
struct UiGateAnswer {
  bool block = false;
  bool phase_lookup_failed = false;
};
struct PlanPhaseInfo {
  std::optional<std::string> phase_dir;
  bool has_research = false;
  std::optional<std::string> padded_phase;
};
struct AutoModeAnswer {
  bool auto_advance = false;
  bool auto_chain_active = false;
};
struct RenamedPair {
  std::string from, to;
  bool operator==(const RenamedPair&) const = default;
};
struct PhaseRemoveAnswer {
  std::string removed;
  std::optional<std::string> directory_deleted;
  std::vector<RenamedPair> renamed_directories;
  std::vector<RenamedPair> renamed_files;
  std::vector<std::string> renamed_file_collisions;
  bool roadmap_updated = false;
  bool state_updated = false;
};
struct CommitAnswer {
  bool committed = false;
  std::optional<std::string> hash;
  std::optional<std::string> reason;
  bool skipped = false;
  std::vector<std::string> skipped_files;
  std::vector<std::string> failures;
  std::optional<std::string> error;
};

// The router interface the chain is handed; NodeRouterRunner is the one
// implementation, tests may supply their own.
class GsdRouter {
 public:
  virtual ~GsdRouter() = default;
  virtual RouterResult<ManagerAnswer> init_manager(const std::filesystem::path& project,
                                                   std::string_view runtime) = 0;
  virtual RouterResult<std::string> format_slash(std::string_view command,
                                                 std::string_view runtime) = 0;
  virtual RouterResult<std::vector<ActiveHook>> active_hooks(const std::filesystem::path& project,
                                                             std::string_view event,
                                                             std::string_view runtime) = 0;
  virtual RouterResult<UiGateAnswer> ui_plan_gate(const std::filesystem::path& project,
                                                  std::string_view phase,
                                                  std::string_view runtime) = 0;
  virtual RouterResult<PlanPhaseInfo> plan_phase_info(const std::filesystem::path& project,
                                                      std::string_view phase,
                                                      std::string_view runtime) = 0;
  virtual RouterResult<AutoModeAnswer> resolved_config(const std::filesystem::path& project,
                                                       std::string_view runtime) = 0;
  virtual RouterResult<AutoModeAnswer> auto_mode(const std::filesystem::path& project,
                                                 std::string_view runtime) = 0;
  virtual RouterResult<std::string> config_get(const std::filesystem::path& project,
                                               std::string_view key, std::string_view runtime) = 0;
  virtual RouterResult<std::string> config_set(const std::filesystem::path& project,
                                               std::string_view key, bool value,
                                               std::string_view runtime) = 0;
  virtual RouterResult<PhaseRemoveAnswer> phase_remove(const std::filesystem::path& project,
                                                       std::string_view phase_id,
                                                       std::string_view runtime) = 0;
  virtual RouterResult<CommitAnswer> commit(const std::filesystem::path& project,
                                            std::string_view message,
                                            const std::vector<std::string>& files,
                                            const std::vector<std::string>& removed,
                                            std::string_view runtime) = 0;
};

inline constexpr std::uint64_t kToolsOutputCap = 16777216;
inline constexpr std::uint64_t kInlineOutputCap = 65536;
inline constexpr std::uint32_t kLongQuestionSeconds = 180;
inline constexpr std::uint32_t kShortQuestionSeconds = 30;

class NodeRouterRunner final : public GsdRouter {
 public:
  // `kit_folder` is the installed copy; the kit's package is its gsd-core.
  NodeRouterRunner(const std::filesystem::path& kit_folder,
                   std::shared_ptr<rt::CancelToken> cancel = nullptr,
                   ChildPathSources sources = process_child_path_sources());

  const std::filesystem::path& root() const { return root_; }

  RouterResult<ManagerAnswer> init_manager(const std::filesystem::path& project,
                                           std::string_view runtime) override;
  RouterResult<std::string> format_slash(std::string_view command,
                                         std::string_view runtime) override;
  RouterResult<std::vector<ActiveHook>> active_hooks(const std::filesystem::path& project,
                                                     std::string_view event,
                                                     std::string_view runtime) override;
  RouterResult<UiGateAnswer> ui_plan_gate(const std::filesystem::path& project,
                                          std::string_view phase,
                                          std::string_view runtime) override;
  RouterResult<PlanPhaseInfo> plan_phase_info(const std::filesystem::path& project,
                                              std::string_view phase,
                                              std::string_view runtime) override;
  RouterResult<AutoModeAnswer> resolved_config(const std::filesystem::path& project,
                                               std::string_view runtime) override;
  RouterResult<AutoModeAnswer> auto_mode(const std::filesystem::path& project,
                                         std::string_view runtime) override;
  RouterResult<std::string> config_get(const std::filesystem::path& project, std::string_view key,
                                       std::string_view runtime) override;
  RouterResult<std::string> config_set(const std::filesystem::path& project, std::string_view key,
                                       bool value, std::string_view runtime) override;
  RouterResult<PhaseRemoveAnswer> phase_remove(const std::filesystem::path& project,
                                               std::string_view phase_id,
                                               std::string_view runtime) override;
  RouterResult<CommitAnswer> commit(const std::filesystem::path& project, std::string_view message,
                                    const std::vector<std::string>& files,
                                    const std::vector<std::string>& removed,
                                    std::string_view runtime) override;

 private:
  struct Prepared {
    std::filesystem::path node;
    std::optional<std::string> path_env;
  };
  RouterResult<Prepared> require_node_24();
  RouterResult<process::Command> node_command(const Prepared& node);
  RouterResult<std::string> run_gsd_tools(const std::filesystem::path& project,
                                          std::string_view runtime, std::vector<std::string> args,
                                          std::uint32_t limit);

  std::filesystem::path root_;
  std::shared_ptr<rt::CancelToken> cancel_;
  ChildPathSources sources_;
};

// The private temporary folder of the kit's children (0700, ours): the
// local data folder's gsd/tmp.
RouterResult<std::filesystem::path> kit_child_temp_dir();

// Replaces an "@file:" answer by the content of the file it names, which must
// lie directly in the "gsd" folder of `temp_dir`, a folder of this user that
// no one else may write to; other answers are returned unchanged.
RouterResult<std::string> resolve_router_file_reference(std::string_view answer,
                                                        const std::filesystem::path& temp_dir);
bool is_router_file_name(std::string_view name);

// The kit's manager JSON, converted; "GSD answered with text that is not the
// expected JSON" when it does not read.
RouterResult<ManagerAnswer> decode_manager_answer(std::string_view text);

// The history preload file under <data>/gsd, written when missing or stale;
// its path, or why it is not used (the empty text: no data folder).
struct PreloadFile {
  std::filesystem::path script;
  std::filesystem::path cache;
};
std::expected<PreloadFile, std::string> prepare_history_preload();
std::string_view history_preload_script();

// Input checks shared with the phase facts and the chain.
bool check_phase_id(std::string_view phase);
bool is_dotted_digits(std::string_view text);
bool has_control_chars(std::string_view text);

// The config.json files under .planning (up to three folder levels below):
// relative name (".planning/config.json") to SHA-256 hex.
RouterResult<std::map<std::string, std::string>> planning_config_fingerprint(
    const std::filesystem::path& planning);

struct BacklogMoveStep {
  std::string title;
  std::string phase;
  bool operator==(const BacklogMoveStep&) const = default;
};
std::optional<BacklogMoveStep> parse_backlog_move_step(std::string_view text);
std::string backlog_move_step_note(std::string_view phase);

}  // namespace qb::gsd
