/*
 * Works out per-user folders from environment variables, falling back to the password database for
 * the home folder. An override variable is tried first where one applies, then the XDG variable,
 * then a default under the home folder; an empty variable counts as unset throughout. The
 * environment is consulted on every call and nothing is remembered. Only app_local_data_dir
 * creates its folder; the others just build paths.
 */
#include "platform/data_dirs.h"

#include "util/env/env.h"
#include "util/private_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qb::platform {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_empty_env(const char* name) {
  auto value = env::get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// $HOME, else the password database entry of the current user.
std::optional<fs::path> user_home() {
  if (auto home = non_empty_env("HOME")) return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to suggest, and 16384 bytes are used then. The buffer
  // holds the strings that entry points to, so pw_dir must be copied into a path before it goes
  // away.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also makes getpwuid_r return 0, with found left null, so both are
  // tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path (the XDG
// rules ignore relative ones), else the default under the home folder.
std::optional<fs::path> xdg_dir(const char* variable, const char* default_under_home) {
  if (auto value = non_empty_env(variable)) {
    fs::path dir(*value);
    // A relative value falls through to the default: with HOME=/home/u, XDG_DATA_HOME=data gives
    // /home/u/.local/share. The default must itself be relative, since joining an absolute path
    // would discard the home folder.
    if (dir.is_absolute()) return dir;
  }
  auto home = user_home();
  if (!home) return std::nullopt;
  return *home / default_under_home;
}

}  // namespace

Result<fs::path> local_data_dir() {
  // The override replaces only the base folder, so /tmp/t gives /tmp/t/Quillbark. Unlike the XDG
  // variable it may be relative.
  if (auto override_dir = non_empty_env("QUILLBARK_LOCAL_DATA_OVERRIDE")) {
    return fs::path(*override_dir) / "Quillbark";
  }
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  // The sentence is the one every platform reports; the context says what is
  // missing here.
  if (!base)
    return fail(ErrorKind::NotFound, "cannot resolve LOCALAPPDATA",
                "no QUILLBARK_LOCAL_DATA_OVERRIDE, absolute XDG_DATA_HOME, HOME or home folder of "
                "the user");
  return *base / "Quillbark";
}

Result<fs::path> app_local_data_dir() {
  // QUILLBARK_LOCAL_DATA_OVERRIDE has no effect here; moving this folder takes XDG_CONFIG_HOME or
  // HOME.
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return fail(ErrorKind::NotFound, "cannot resolve user dirs");
  fs::path dir = *base / kAppIdentifier;
  if (auto created = create_private_dirs(dir); !created) {
    return fail(ErrorKind::Io, "create Quillbark data dir: " + created.error().message());
  }
  return dir;
}

Result<fs::path> logs_dir() {
  ASSIGN_OR_RETURN(fs::path base, local_data_dir());
  return base / "logs";
}

Result<fs::path> user_home_dir() {
  auto home = user_home();
  if (!home) return fail(ErrorKind::NotFound, "cannot resolve home dir");
  return *home;
}

Result<fs::path> resolve_home_dir() {
  if (auto override_dir = non_empty_env("QUILLBARK_HOME_OVERRIDE")) return fs::path(*override_dir);
  auto home = user_home();
  if (!home) return fail(ErrorKind::NotFound, "cannot resolve home dir");
  return *home;
}

}  // namespace qb::platform
