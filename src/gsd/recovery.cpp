/*
 * Writes, clears and logs the kit's recovery note. A record is rendered to JSON text first, then
 * put in place through an opened folder handle. Writing and clearing report trouble in the log
 * instead of returning it, so a caller already handling a failed revert keeps its own error.
 */
#include "gsd/recovery.h"

#include <cerrno>
#include <system_error>

#include "core/decision_trace/decision_trace.h"
#include "core/project_files/no_follow_files.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/private_dirs.h"

namespace qb::gsd {

namespace {
constexpr std::string_view kTarget = "gsd";
}

// append_string supplies the quotes around each value, so the literals here hold none. The text
// ends at the closing brace without a newline.
std::string recovery_record_text(const RecoveryRecord& record) {
  std::string out = "{\n  \"schema\": 1,\n  \"failed_step\": ";
  json::append_string(out, record.failed_step);
  out += ",\n  \"pre_change_backup\": ";
  if (record.pre_change_backup)
    json::append_string(out, *record.pre_change_backup);
  else
    out += "null";
  out += ",\n  \"at\": ";
  json::append_string(out, decision_trace::format_decision_ts(record.at));
  out += "\n}";
  return out;
}

void write_recovery_record(const std::filesystem::path& path, std::string_view failed_step,
                           std::optional<std::string> pre_change_backup) {
  RecoveryRecord record{std::string(failed_step), std::move(pre_change_backup),
                        std::chrono::system_clock::now()};
  std::string text = recovery_record_text(record);
  // The kit's data folder is made when it is missing, as for every kit record.
  auto write = [&]() -> Result<void> {
    TRY(create_private_dirs(path.parent_path()));
    ASSIGN_OR_RETURN(auto folder, project_files::RealFolder::open(path.parent_path()));
    return folder.replace_file(path.filename().string(), text);
  };
  Result<void> written = write();
  if (!written)
    QB_WARN(kTarget,
            "gsd install: could not write the recovery record: " + written.error().message());
}

void clear_recovery_record(const std::filesystem::path& path) {
  std::error_code ec;
  // remove returns false with no error when the note does not exist, so clearing an absent note
  // logs nothing.
  bool removed = std::filesystem::remove(path, ec);
  if (ec) {
    QB_WARN(kTarget, "gsd command: could not clear the recovery note: " + ec.message());
    return;
  }
  if (removed) QB_INFO(kTarget, "gsd command: cleared the recovery note");
}

void log_install_note(std::string_view message) {
  QB_INFO(kTarget, "gsd install: " + std::string(message));
}

}  // namespace qb::gsd
