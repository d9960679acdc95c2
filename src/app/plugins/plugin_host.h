#pragma once
// The window shell's plug-ins on Linux, behind the page's permission table:
// the SQL database, the settings store, file reads and watches, the opener,
// the shell's named commands, the message and file dialogs, the start-up
// link, global shortcuts and process exit. The window and the development
// bridge decide each call with the table first (context::PermissionTable) and
// hand a granted one here with its scope; the host carries it out within that
// scope and answers the call once, from a task of the runtime.
//
//   auto host = plugins::PluginHost::make({.pools = registry, ...});
//   if (plugins::PluginHost::handles(op.plugin, op.op)) host->call(op, *scope, page_call);
//
// Wire forms (the call's arguments, then its answer):
//   sql|load {db}                          -> db  (only "sqlite:quillbark.db")
//   sql|execute {db, query, values?}       -> {rowsAffected, lastInsertId}
//   sql|select {db, query, values?}        -> [{column: value}]
//   sql|close {db?}                        -> true
//   store|load {path}                      -> rid  (a file name in the data folder)
//   store|get_store {path}                 -> rid | null
//   store|set {rid, key, value}, get {rid, key} -> value | null, has, delete,
//     clear, reset, keys, values, entries, length, reload, save
//   fs|exists {path} -> bool, mkdir {path, options: {recursive}}, read_dir {path}
//     -> [{name, isDirectory, isFile, isSymlink}], read_file {path} -> [byte],
//     read_text_file {path} -> text, read_text_file_lines {path} -> rid,
//     read_text_file_lines_next {rid} -> line | null (the end),
//     watch {paths, options: {recursive}, onEvent: channel} -> rid
//       (each change: {kind, paths} on the channel, until resources|close)
//   resources|close {rid}                  -> null
//   opener|open_url {url}, opener|reveal_item_in_dir {path} -> null
//   shell|execute {program, args}          -> {code, signal, stdout, stderr}
//   shell|open {path}                      -> null
//   dialog|open {directory, multiple, title, defaultPath} -> path | [path] | null
//   dialog|save {title, defaultPath, filters: [{name, extensions}]} -> path | null
//   dialog|message {message, title, kind: "info"|"warning"|"error"} -> null
//   deep-link|get_current                  -> [link] | null
//   global-shortcut|register, unregister   (not available on this platform)
//   process|exit {code}, process|restart   -> null, then the program ends

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/permissions.h"
#include "app/window/page_call.h"
#include "db/pool_registry.h"
#include "util/error.h"

namespace qb::platform {
class OpenDialog;
class SaveFileDialog;
class MessageDialog;
}  // namespace qb::platform

namespace qb::plugins {

// How the page asked the program to end.
struct ExitRequest {
  int code = 0;
  bool restart = false;
};

struct PluginServices {
  // The instance map of quillbark.db; null: the SQL plug-in has no database.
  std::shared_ptr<db::PoolRegistry> pools{};
  // The folder of the settings store's files.
  std::function<Result<std::filesystem::path>()> store_dir{};
  std::shared_ptr<platform::OpenDialog> open_dialog{};
  std::shared_ptr<platform::SaveFileDialog> save_dialog{};
  std::shared_ptr<platform::MessageDialog> message_dialog{};
  // The program's own links among the arguments it was started with.
  std::vector<std::string> start_links{};
  // Ends the program (the window closes as when the user closes it).
  std::function<void(ExitRequest)> request_exit{};
};

class PluginHost : public std::enable_shared_from_this<PluginHost> {
 public:
  static std::shared_ptr<PluginHost> make(PluginServices services);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // True for the plug-ins the host carries out (granted or not).
  static bool handles(std::string_view plugin);

  // Any thread. `scope` is what the permission table allowed this call.
  void call(std::string plugin, std::string op, context::CallScope scope,
            std::shared_ptr<shell::PageCall> call);

  struct State;

 private:
  explicit PluginHost(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qb::plugins
