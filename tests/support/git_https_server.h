#pragma once
// A GitHub-like HTTPS git server on 127.0.0.1 (tests/fixtures/git_https):
// smart HTTP through git-http-backend, Basic auth with x-access-token and a
// token, a certificate of its own, and a log of every request.
//
//   test::GitHttpsServer server;
//   std::string url = server.add_repo("owner/game", /*is_private=*/true);
//   ... GIT_SSL_CAINFO=server.ca_file(), QUILLBARK_GITHUB_WEB_BASE=server.base()
//   EXPECT_EQ(server.log_lines().size(), 2u);

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace qb::test {

class GitHttpsServer {
 public:
  explicit GitHttpsServer(std::string token = "tok-secret-123");
  ~GitHttpsServer();
  GitHttpsServer(const GitHttpsServer&) = delete;
  GitHttpsServer& operator=(const GitHttpsServer&) = delete;

  // "https://127.0.0.1:{port}"
  const std::string& base() const noexcept { return base_; }
  std::string ca_file() const { return (dir_.path() / "cert.pem").string(); }
  const std::string& token() const noexcept { return token_; }
  void set_token(std::string_view token) const;
  // An empty bare repository served at {base}/{full_name}.git; its URL.
  std::string add_repo(std::string_view full_name, bool is_private) const;
  std::filesystem::path repo_dir(std::string_view full_name) const;
  std::vector<std::string> log_lines() const;
  void clear_log() const;

 private:
  TempDir dir_;
  std::string token_;
  std::string base_;
  pid_t pid_ = -1;
};

}  // namespace qb::test
