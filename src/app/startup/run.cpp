#include "app/startup/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/deep_link/deep_link.h"
#include "app/deep_link/instance_channel.h"
#include "app/startup/data_gate.h"
#include "app/startup/options.h"
#include "app/startup/window_step.h"
#include "core/build_id/build_identity.h"
#include "core/orphan_sweep/orphan_sweep.h"
#include "db/backup.h"
#include "db/guard.h"
#include "db/restore.h"
#include "log/log.h"
#include "log/log_trim.h"
#include "log/logging.h"
#include "platform/data_dirs.h"
#include "platform/fatal_record.h"
#include "platform/message_box.h"
#include "platform/single_instance.h"
#include "util/env/env.h"
#include "util/net/open_files.h"
#include "util/process/job.h"

namespace qb::app {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::startup";

int stop(const db::StartupStop& reason) {
  platform::startup_message_box(reason.message);
  return reason.exit_code;
}

void log_build_identity() {
  const build_id::BuildIdentity identity = build_id::current_build_identity();
  QB_INFO(kTarget, "quillbark build identity", {"event", "quillbark.build_identity"},
          {"sha", identity.sha}, {"dirty", identity.dirty}, {"built_at", identity.built_at},
          {"version", identity.version});
}

int refuse_restore_while_running() {
  const int code = 5;
  const std::string message = db::restore_message(code);
  QB_WARN(kTarget, "restore command: not restored", {"exit_code", code}, {"result", message});
  platform::startup_message_box(message);
  return code;
}

int serve_restore(std::span<const std::string> args) {
  if (auto refused = db::restore_name_refusal(args)) {
    platform::startup_message_box(refused->message);
    return refused->exit_code;
  }
  // Held for the whole restore: a start in the meantime must not open a
  // half-restored database, and a running instance counts as "in use".
  auto lock = platform::try_acquire_instance_lock();
  if (lock && !lock->has_value()) return refuse_restore_while_running();
  if (!lock)
    QB_WARN(kTarget, "restore command: the single-instance lock is unavailable",
            {"error", lock.error().message()});
  const std::optional<db::RestoreOutcome> outcome = db::restore_backup(args);
  if (!outcome) return 1;
  platform::startup_message_box(outcome->message);
  return outcome->exit_code;
}

int not_in_this_build(std::string_view option) {
  const std::string message =
      fmt::format("{} is not available in this build of Quillbark. Nothing was done.", option);
  QB_WARN(kTarget, "one-shot option not available in this build", {"option", option});
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return 1;
}

// The one-shot options in their order of precedence; each ends the process.
std::optional<int> serve_one_shot_options(std::span<const std::string> args) {
  for (const std::string& arg : args)
    if (db::is_restore_arg(arg)) return serve_restore(args);
  if (has_arg(args, kSmokeSpikeOption)) return not_in_this_build(kSmokeSpikeOption);
  if (has_arg(args, kBuildIdOption))
    return build_id::report_build_identity(args, platform::logs_dir());
  // Smoke runs must neither take the instance lock nor touch the user's data
  // for a mode this build cannot run.
  if (has_arg(args, kSmokeOption)) return not_in_this_build(kSmokeOption);
  return std::nullopt;
}

// After the instance lock, so that only the one running instance sweeps, and
// before the database is opened.
void sweep_orphans_of_earlier_runs() {
  if (env::get(kNoOrphanSweepTestVariable) == "1") {
    QB_INFO(kTarget, "orphan sweep skipped for a test run");
    return;
  }
  agents::OrphanSweepOptions options{.own_session_id = env_text(kSessionIdVariable)};
  // Test-only: confine the sweep to agents carrying this one marker, so that a
  // test of the real program never reaches anything else on the machine.
  if (auto only = env_text(kOrphanSweepOnlyMarkerTestVariable); only && !only->empty()) {
    options.scope = [entry = std::string(agents::kSessionMarkerPrefix) + *only](pid_t pid) {
      const auto process = agents::read_process(pid);
      return process && std::ranges::find(process->environ, entry) != process->environ.end();
    };
  }
  agents::sweep_after_earlier_run(options);
}

// The sweep reads every process of the machine and the backup the whole
// database: side by side, the data waits only for the longer of the two.
// Both end before the checksum repair writes to the database.
std::optional<db::StartupStop> prepare_data() {
  Result<void> backup;
  {
    std::jthread sweep(sweep_orphans_of_earlier_runs);
    backup = db::boot_db_backup();
  }
  if (!backup) {
    QB_ERROR(kTarget, "DB backup failed; aborting startup", {"e", backup.error().message()});
    return db::StartupStop{.exit_code = 1, .message = std::string(db::kBackupFailedMessage)};
  }
  return db::migration_checksum_repair_step();
}

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string> args = command_line(argc, argv);
  process::ignore_sigpipe();
  // Before anything opens a descriptor: agents, connections and databases all
  // count against the limit, and a low soft limit ends listeners early.
  const auto open_files = net::raise_open_file_limit();

  const auto consent_text = env::get(kConsentVariable);
  const bool consent = telemetry_consent(consent_text ? consent_text->c_str() : nullptr);

  auto logs_dir = platform::logs_dir();
  auto log_guards = logs_dir ? log::init_logging(*logs_dir, consent, env_text(kSentryDsnVariable))
                             : Result<log::LogGuards>(std::unexpected(logs_dir.error()));
  if (!log_guards) {
    std::fprintf(stderr, "logging init failed: %s\n", log_guards.error().message().c_str());
    return platform::kFatalStopExitCode;
  }

  platform::install_fatal_record(platform::logs_dir());

  log_build_identity();
  if (open_files)
    QB_INFO(kTarget, "open file limit", {"soft", *open_files});
  else
    QB_WARN(kTarget, "open file limit not raised", {"error", open_files.error().message()});

  if (std::optional<int> code = serve_one_shot_options(args)) return *code;

  // Before any clean-up of an earlier run: a second start must never touch
  // the running instance's agents or its database.
  auto instance = platform::try_acquire_instance_lock();
  if (!instance) {
    QB_WARN(kTarget, "single-instance lock unavailable; starting without it",
            {"error", instance.error().message()});
  } else if (!instance->has_value()) {
    QB_INFO(kTarget, "another instance is running; this start hands over to it and ends");
    deep_link::hand_over_from_second_start(args);
    return 0;
  }

  if (logs_dir) {
    log::prune_daily_logs(*logs_dir, std::filesystem::file_time_type::clock::now());
    log::cap_session_logs(*logs_dir);
  }

  if (auto refusal = db::newer_database_check()) {
    sweep_orphans_of_earlier_runs();
    return stop(*refusal);
  }

  // The sweep of an earlier run's agents, the checked backup and the checksum
  // repair run beside the window: the window and its page load meanwhile, and
  // nothing opens the data before all three are done. A failure still stops
  // start-up with its message and code.
  auto data = DataGate::start(prepare_data);
  return open_window_and_run(std::move(data), deep_link::links_among(args));
}

}  // namespace qb::app
