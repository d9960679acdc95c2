/*
 * Hands a link to the desktop's default handler, or asks the file manager over D-Bus to show an
 * item. Both public functions look at the test variable first, and when it names a file they
 * append one line there and stop. Revealing a path turns it and its parent folder into file URIs,
 * tries the D-Bus call, and falls back to launching the folder's URI through the same helper that
 * opens links.
 */
#include "platform/opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>

#include "util/env/env.h"

namespace qb::platform {

namespace {

// The test variable's file, or nothing when requests are really carried out.
std::optional<std::string> test_log() {
  auto file = env::get(kOpenerLogTestVariable);
  // An empty value counts as unset, so the request then goes to the desktop.
  if (!file || file->empty()) return std::nullopt;
  return file;
}

Result<void> append_line(const std::string& file, std::string line) {
  // The line end is added first so that text and newline go out in one write, which O_APPEND
  // places at the file's end.
  line.push_back('\n');
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrorKind::Io, "The opener's test log could not be written.", file);
  // A short write counts as a failure too, not only a negative result.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!written) return fail(ErrorKind::Io, "The opener's test log could not be written.", file);
  return {};
}

// Takes ownership of `error`: the message is copied before the error is freed, so callers must not
// use it afterwards.
std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return text;
}

Result<void> launch(const char* uri, std::string_view what) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  return fail(ErrorKind::Unavailable,
              fmt::format("No application could open {}: {}. Nothing was opened.", what,
                          error_text(error)));
}

// The freedesktop file manager interface: select the item in its folder.
bool show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // The "^as" format reads the array up to its null entry, so the closing nullptr is needed.
  const gchar* uris[] = {uri.c_str(), nullptr};
  // Waits at most 3000 milliseconds. An error reply or a timeout gives false, which makes the
  // caller open the folder instead.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::optional<std::string> file_uri(const std::filesystem::path& path) {
  // GLib converts absolute paths only, so a relative one gives none. The returned string belongs
  // to us and is freed once copied.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string out = uri;
  g_free(uri);
  return out;
}

}  // namespace

Result<void> open_with_default_app(std::string_view uri) {
  // A string_view need not end in a null byte, which the C call requires, hence the copy.
  const std::string text(uri);
  if (auto log = test_log()) return append_line(*log, "open " + text);
  return launch(text.c_str(), "the link");
}

Result<void> reveal_in_file_manager(const std::filesystem::path& path) {
  if (auto log = test_log()) return append_line(*log, "reveal " + path.string());
  auto item = file_uri(path);
  auto folder = file_uri(path.parent_path());
  if (!item || !folder)
    return fail(
        ErrorKind::InvalidInput,
        fmt::format("{} cannot be shown in a file manager. Nothing was opened.", path.string()));
  if (show_items(*item)) return {};
  return launch(folder->c_str(), "the folder");
}

}  // namespace qb::platform
