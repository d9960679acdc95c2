#pragma once
// The studio's own file server for a project without a dev server program:
// HTTP/1.1 on a loopback port the system picks, one request per connection,
// a file of the project folder or a bare status line, then the connection
// closes. Dropping the handle stops it; connections already accepted still
// get their one answer.
//
// Only this machine's browser for this server is answered: a Host other than
// 127.0.0.1, localhost or [::1] with the server's port gets 421, which a page
// of another site rebinding a name to loopback cannot pass. What a project
// keeps to itself is never served: .git, .quillbark, .env files, .npmrc and
// key files answer 404, as do paths that leave the folder (links included).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace qb::play {

class StaticServerHandle {
 public:
  struct State;
  explicit StaticServerHandle(std::shared_ptr<State> state);
  StaticServerHandle(StaticServerHandle&&) noexcept = default;
  StaticServerHandle& operator=(StaticServerHandle&&) noexcept;
  StaticServerHandle(const StaticServerHandle&) = delete;
  StaticServerHandle& operator=(const StaticServerHandle&) = delete;
  ~StaticServerHandle();

  // "static-" and a version-4 UUID.
  const std::string& server_id() const;

 private:
  void stop();
  std::shared_ptr<State> state_;
};

struct StartedStaticServer {
  StaticServerHandle handle;
  std::uint16_t port = 0;
};

// From a task of the current runtime. Texts: "project root does not exist",
// "project root is not a directory", "StaticDevAdapter: failed to bind
// 127.0.0.1: …".
Result<StartedStaticServer> start_static_site_server(const std::filesystem::path& project);

// The Content-Type of a served file, by its extension in any letter case.
std::string_view static_content_type(const std::filesystem::path& file);

// The request target's path, percent-decoded ("%" without two hex digits kept,
// "+" a space) and cut at the first "?".
std::string decode_static_target(std::string_view target);

// True for the names the server never serves, in any letter case.
bool private_project_name(std::string_view name);

}  // namespace qb::play
