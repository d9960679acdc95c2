/*
 * Answers the workspace's media, waveform, plan and playtest requests. The commands that touch the
 * disk are coroutines of one shape: they resolve the project's root, run the file work through
 * rt::run_blocking, since that work blocks, and turn the outcome into a reply. Such an outcome
 * often has two layers, the outer one telling whether the blocking run came back and the inner one
 * what the job decided, and the outer must be tested first. The media and waveform commands record
 * a decision trace on every outcome, the session list only on success.
 */
#include "workspace/media/media_commands.h"

#include <boost/json.hpp>

#include "board/board_helpers.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/emit.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/uuid.h"
#include "workspace/media/media_grants.h"

namespace qb::workspace {

namespace {

// The record holds the project and a short decision word, not the file's path.
void media_trace(std::string_view subtype, const std::string& project_id, std::string_view decision) {
  boost::json::object fields;
  fields["project_id"] = project_id;
  fields["decision"] = decision;
  decision_trace::record_decision_trace(subtype, std::move(fields));
}

// For failures found in this code, where no MediaRefusal came from the file checks; the wording
// still comes from wire_of, so both sorts read alike.
MediaRefusalWire refused(MediaRefusalKind kind, const std::string& rel) {
  return wire_of(MediaRefusal{kind, rel, 0});
}

}  // namespace

rt::Task<MediaPathReply> workspace_media_path(MediaRegistry registry, std::string project_id,
                                              std::string rel) {
  constexpr std::string_view kRefused = "workspace-media-refused";
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) {
    media_trace(kRefused, project_id, "missing");
    co_return std::unexpected(refused(MediaRefusalKind::Missing, rel));
  }
  // The job owns copies of the root and the path, because it runs apart from this coroutine's own
  // code.
  auto job = [root = *root, rel]() -> std::expected<MediaRef, MediaRefusal> {
    auto opened = open_media_file(root, rel, kAllMediaKinds);
    if (!opened) return std::unexpected(std::move(opened).error());
    // The grant is made from the checked open file, and before the job returns, so the caller does
    // not receive a path whose grant is still to come.
    media_grants().allow(opened->file);
    return MediaRef{opened->file.final_path, std::string(media_kind_name(opened->kind)),
                    opened->file.size};
  };
  auto done = co_await rt::run_blocking(std::move(job));
  if (!done) {
    media_trace(kRefused, project_id, "unreadable");
    co_return std::unexpected(refused(MediaRefusalKind::Unreadable, rel));
  }
  // From here done->error() is the job's own refusal; the failure of the run itself was handled
  // above.
  if (!*done) {
    media_trace(kRefused, project_id, reason_of(done->error().kind));
    co_return std::unexpected(wire_of(done->error()));
  }
  media_trace("workspace-media-allowed", project_id, (*done)->kind);
  co_return std::move(**done);
}

rt::Task<MediaValueReply> workspace_peaks_read(MediaRegistry registry, std::string project_id,
                                               std::string rel) {
  constexpr std::string_view kTrace = "workspace-peaks-read";
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) {
    media_trace(kTrace, project_id, "missing");
    co_return std::unexpected(refused(MediaRefusalKind::Missing, rel));
  }
  auto job = [root = *root, rel] { return read_peaks_entry(root, rel); };
  auto done = co_await rt::run_blocking(std::move(job));
  if (!done) {
    media_trace(kTrace, project_id, "unreadable");
    co_return std::unexpected(refused(MediaRefusalKind::Unreadable, rel));
  }
  if (!*done) {
    media_trace(kTrace, project_id, reason_of(done->error().kind));
    co_return std::unexpected(wire_of(done->error()));
  }
  const PeaksRead& read = **done;
  // Too large is tested first, as it decides the word whether or not peaks are present. A miss is
  // a normal answer and not a refusal.
  media_trace(kTrace, project_id,
              read.too_large_to_draw ? "too-large-to-draw" : (read.peaks ? "hit" : "miss"));
  // The text from the encoder is parsed back into a value, so encode_peaks_read alone fixes the
  // shape of the reply.
  co_return boost::json::parse(encode_peaks_read(read));
}

rt::Task<MediaValueReply> workspace_peaks_write(MediaRegistry registry, std::string project_id,
                                                std::string sha256, Peaks peaks) {
  constexpr std::string_view kTrace = "workspace-peaks-written";
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) {
    media_trace(kTrace, project_id, "refused");
    co_return std::unexpected(refused(MediaRefusalKind::WriteFailed, {}));
  }
  // The peaks are moved because nothing after the job needs them.
  auto job = [root = *root, sha256, peaks = std::move(peaks)] {
    return write_peaks_entry(root, sha256, peaks);
  };
  auto done = co_await rt::run_blocking(std::move(job));
  if (!done || !*done) {
    media_trace(kTrace, project_id, "refused");
    // The job's error may be read only when the run came back; otherwise the general write failure
    // stands in. The trace says "refused" for both.
    co_return std::unexpected(done ? wire_of(done->error())
                                   : refused(MediaRefusalKind::WriteFailed, {}));
  }
  media_trace(kTrace, project_id, "written");
  co_return json::Value(nullptr);
}

// A project without a root and a failed run both answer a default PlanIdsRead and not an error, so
// a default answer does not prove that the plans were read.
rt::Task<Result<PlanIdsRead>> workspace_plan_ids_read(MediaRegistry registry,
                                                      std::string project_id, std::string phase) {
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) co_return PlanIdsRead{};
  auto job = [root = *root, phase] { return read_plan_ids(root, phase); };
  auto done = co_await rt::run_blocking(std::move(job));
  if (!done) co_return PlanIdsRead{};
  co_return std::move(*done);
}

// Failures before the read borrow the media refusals' code and sentence and are repacked as
// PlanReadRefusal. A read that yields no text is a success with the single member "tooLarge", so a
// caller must look for "text" before using it.
rt::Task<PlanArtifactReply> workspace_read_plan_artifact(MediaRegistry registry,
                                                         std::string project_id, std::string rel,
                                                         std::uint64_t cap_bytes) {
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) {
    auto w = refused(MediaRefusalKind::Missing, rel);
    co_return std::unexpected(PlanReadRefusal{w.reason, w.sentence});
  }
  auto job = [root = *root, rel, cap_bytes] { return read_plan_artifact(root, rel, cap_bytes); };
  auto done = co_await rt::run_blocking(std::move(job));
  if (!done) {
    auto w = refused(MediaRefusalKind::Unreadable, rel);
    co_return std::unexpected(PlanReadRefusal{w.reason, w.sentence});
  }
  if (!*done) co_return std::unexpected(done->error());
  boost::json::object out;
  if ((*done)->text) out["text"] = *(*done)->text;
  else out["tooLarge"] = true;
  co_return json::Value(std::move(out));
}

rt::Task<SessionsReply> workspace_playtest_sessions_read(MediaRegistry registry,
                                                         std::string project_id) {
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) {
    co_return std::unexpected(StoreRefusalWire{"failed", "Quillbark could not find the project folder."});
  }
  auto job = [root = *root, project_id] { return read_playtest_sessions(root, project_id); };
  auto done = co_await rt::run_blocking(std::move(job));
  if (!done) {
    co_return std::unexpected(StoreRefusalWire{"failed", "Quillbark could not save the review file. Try again."});
  }
  if (!*done) co_return std::unexpected(StoreRefusalWire{done->error().reason, done->error().sentence});
  // Only a list that was really read is traced; the failures above return without a record.
  media_trace("workspace-playtest", project_id, "listed");
  co_return std::move(**done);
}

// Gathers what the import needs from outside (picker, source, free space, progress, clocks) in one
// ImportEnv, then lets run_playtest_import do the work on a blocking thread.
rt::Task<ImportReply> workspace_playtest_import(MediaRegistry registry,
                                                cmd::State<platform::OpenDialog> dialog,
                                                std::string project_id) {
  auto root = co_await course::resolve_project_root(registry.shared(), project_id);
  if (!root) {
    co_return std::unexpected(StoreRefusalWire{"failed", "Quillbark could not find the project folder."});
  }
  const std::string import_id = new_uuid_v4();
  ImportEnv env;
  // The closure is copied along with the environment into the job, so it shares ownership of the
  // dialog and does not refer to this function's parameter.
  std::shared_ptr<platform::OpenDialog> picker = dialog.shared();
  env.pick = [picker]() -> std::optional<std::filesystem::path> {
    platform::OpenDialog::Request request;
    request.title = "Import a recording";
    request.filter_name = "Recordings";
    request.filter_extensions = {"mp4", "webm"};
    auto paths = picker->pick(request);
    // No path, or an empty one, means nothing was chosen. Of several paths only the first is used.
    if (paths.empty() || paths.front().empty()) return std::nullopt;
    return std::filesystem::path(paths.front());
  };
  env.open = open_import_source;
  env.free_space = free_space_of;
  env.progress = [](const ImportProgress& p) {
    std::string payload;
    json::Writer w(payload);
    json::Codec<ImportProgress>::encode(w, p);
    // A progress event that cannot be sent is logged and dropped, so it does not stop the import.
    if (auto sent = events::emit("workspace-playtest-import", std::move(payload)); !sent) {
      QB_WARN("workspace", "workspace playtest: could not emit the progress",
              {"error", sent.error().message()});
    }
  };
  env.clock = [] { return std::chrono::system_clock::now(); };
  // The steady clock does not jump when the system time is changed, so it suits measuring
  // intervals; the clock above gives the date and time.
  env.ticks = [] { return std::chrono::steady_clock::now(); };
  // Must come before the job starts, so that a cancel arriving early finds the import registered.
  register_import(project_id, import_id, env.cancel);
  auto job = [root = *root, project_id, import_id, env] {
    return run_playtest_import(root, project_id, import_id, env);
  };
  auto done = co_await rt::run_blocking(std::move(job));
  // Done before the outcome is examined, so a failed run also clears its entry.
  unregister_import(project_id, import_id);
  if (!done) {
    co_return std::unexpected(StoreRefusalWire{"failed", "Quillbark could not save the review file. Try again."});
  }
  co_return std::move(*done);
}

// Takes the same pair of ids that the import was registered under and needs neither the root nor a
// blocking thread.
Result<bool> workspace_playtest_import_cancel(std::string project_id, std::string import_id) {
  return cancel_import(project_id, import_id);
}

}  // namespace qb::workspace
