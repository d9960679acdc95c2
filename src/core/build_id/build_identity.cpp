/*
 * Reports the build's identity for the --build-id option: the identity is turned into JSON, a
 * folder is picked from the command line or the logs folder, and the file is written there.
 * Failures to pick or write travel as one Result, so a single place prints the outcome, logs it
 * and sets the exit code.
 */
#include "core/build_id/build_identity.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <system_error>

#include "log/log.h"
#include "util/json/write.h"

namespace qb::build_id {
namespace {

constexpr std::string_view kTarget = "quillbark_lib::build_id";
constexpr std::string_view kFileName = "quillbark-build-id.json";

Result<std::filesystem::path> write_identity_file(const std::filesystem::path& folder,
                                                  const std::string& json) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return fail(ErrorKind::Io, fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  }
  const auto file = folder / kFileName;
  // The text goes to a temporary name in the same folder and is then renamed, so a failed write
  // does not leave a half-written file under the final name.
  const auto tmp = folder / (std::string(kFileName) + ".tmp");
  {
    // This inner scope closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json << '\n';
    // Flushing before the check brings out errors in buffered bytes; a failed open is caught by
    // the same check.
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return fail(ErrorKind::Io, fmt::format("cannot write {}: {}", file.string(),
                                             std::generic_category().message(errno)));
    }
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return fail(ErrorKind::Io, fmt::format("cannot write {}: {}", file.string(), ec.message()));
  }
  return file;
}

}  // namespace

std::string build_identity_json(const BuildIdentity& identity) {
  try {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("sha");
    w.string(identity.sha);
    w.key("dirty");
    w.boolean(identity.dirty);
    w.key("builtAt");
    w.string(identity.built_at);
    w.key("version");
    w.string(identity.version);
    w.end_object();
    return out;
  } catch (const std::exception& e) {
    // Starts from a new string, since the one in the try block may hold a partial object.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("sha");
    w.string("unknown");
    w.key("serializeError");
    w.string(e.what());
    w.end_object();
    return out;
  }
}

int report_build_identity(std::span<const std::string> args,
                          const Result<std::filesystem::path>& logs_dir) {
  const std::string json = build_identity_json(current_build_identity());

  // This error stands if the arguments hold no "--build-id", and the call then returns 1.
  Result<std::filesystem::path> folder = fail(ErrorKind::Internal, "unset");
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--build-id") continue;
    // "--build-id out" writes into out; "--build-id" at the end, or followed by "--other", uses
    // logs_dir. If logs_dir itself holds an error, that becomes the reported failure.
    if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
      folder = std::filesystem::path(args[i + 1]);
    } else {
      folder = logs_dir;
    }
    // Only the first "--build-id" counts.
    break;
  }

  Result<std::filesystem::path> written =
      folder ? write_identity_file(*folder, json) : std::unexpected(folder.error());
  if (written) {
    std::printf("%s\nbuild-id written to %s\n", json.c_str(), written->string().c_str());
    std::fflush(stdout);
    QB_INFO(kTarget, "build identity reported to file", {"path", written->string()});
    return 0;
  }
  std::fprintf(stderr, "FAIL: could not write the build-identity file: %s\n",
               written.error().message().c_str());
  QB_ERROR(kTarget, "build identity file write failed", {"error", written.error().message()});
  return 1;
}

}  // namespace qb::build_id
