/*
 * Builds runtime archives from a JSON description and serves them over HTTPS for the install
 * tests. runtime_entries() produces the description, publish() has a script pack it into the
 * served folder and returns a release with the matching address and digest, and the server process
 * answers requests for it. The process is tied to its object through two pipes: one brings back
 * the port, the other ends the server when closed. Clients must be pointed at cert() before they
 * connect.
 */
#pragma once
// Test releases of the managed Node runtime: archives laid out as Node.js
// ships them (tests/fixtures/node-release/make_archive.py), served by a
// loopback HTTPS server (trusted through SSL_CERT_FILE) from a folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agents/install/node_release.h"
#include "support/temp_dir.h"
#include "util/hashed_copy.h"

extern char** environ;

namespace qb::node_release_test {

namespace release_fs = std::filesystem;

// Returns the exit code, or -1 if the program could not be started or was ended by a signal.
// Standard error stays connected, so the tool's own complaint reaches the test output. argv must
// not be empty.
inline int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn; the cast is needed because
  // posix_spawnp takes non-const strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Returns before the wait, because no child exists to wait for.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string file_bytes(const release_fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Serves the files of its folder at "/-/<name>" and "/status/<code>" until dropped.
class ReleaseServer {
 public:
  ReleaseServer() {
    release_fs::create_directories(root());
    const std::string cert = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    // The address is listed as a subjectAltName because url() connects by IP, and clients match
    // the address against that field. -nodes leaves the key without a passphrase, so the server
    // can load it unattended.
    if (run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"}) != 0)
      throw std::runtime_error("openssl could not make the test certificate");
    cert_ = cert;
    // Named from the child's side: in feeds its standard input, out carries its standard output
    // back here.
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Without this the child would hold the write end of its own input open and never see it end,
    // and the destructor would wait forever.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script =
        (release_fs::path(QB_FIXTURES_DIR) / "gsd-kit-pack" / "https_server.py").string();
    std::vector<std::string> argv{"python3", script, cert, key, root().string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Kept open for the object's lifetime; closing it is the signal to stop.
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the HTTPS server");
    // Blocks until the server prints its port as the first line. The parent's copy of out[1] is
    // already closed, so a server that dies early ends the loop instead of hanging it; the line is
    // then empty and stoi throws.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::stoi(line);
  }
  // The input has to be closed before the wait, since the server runs until its input ends.
  ~ReleaseServer() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptor and wait for the same process a second time.
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  release_fs::path root() const { return dir_ / "www"; }
  // The path follows the port directly, so it needs its leading slash, as in "/status/404".
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::string& cert() const { return cert_; }

  // Writes the archive of `entries` (a JSON list, see make_archive.py) as
  // "<name>" in the served folder; answers the release serving it, with the
  // archive's true digest.
  install::NodeRelease publish(std::string_view label, const std::string& entries) {
    // Spaces become hyphens because the name goes into the address unescaped: "no node" is served
    // as "/-/no-node". Publishing a label again overwrites the earlier archive.
    std::string name(label);
    std::ranges::replace(name, ' ', '-');
    const release_fs::path list = dir_ / (std::string(name) + ".json");
    // The temporary stream is closed at the end of the statement, so the list is fully written
    // before the script reads it.
    std::ofstream(list) << entries;
    const release_fs::path out = root() / std::string(name);
    const std::string script =
        (release_fs::path(QB_FIXTURES_DIR) / "node-release" / "make_archive.py").string();
    if (run_quietly({"python3", script, out.string(), list.string()}) != 0)
      throw std::runtime_error("make_archive.py failed for " + std::string(name));
    // The version is fixed whatever the entries say, which lets a test publish an archive whose
    // bin/node reports another one.
    return install::NodeRelease{.version = "24.17.0",
                       .url = url("/-/" + std::string(name)),
                       .sha256 = sha256_hex(file_bytes(out))};
  }

 private:
  // Removed after the destructor body has waited for the server, so the served files outlive the
  // process.
  qb::test::TempDir dir_;
  std::string cert_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// A JSON string of the text.
inline std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes and backslashes get a backslash, and a newline becomes \n. Other control characters
    // pass through unchanged, so the text must not contain them.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The entries of a small runtime as Node.js lays it out: bin/node (a script
// that prints "v" and `version`), npm under lib/ with bin/npm, bin/npx and
// bin/corepack as relative links. `npm_body` is npm-cli.js's shell body;
// `extra` more entries, JSON objects joined by ",".
inline std::string runtime_entries(std::string_view version, std::string_view npm_body,
                                   std::string_view extra = "") {
  // Independent of `version`, so an archive with the wrong version still has the expected folder
  // name.
  const std::string top = "node-v24.17.0-linux-x64";
  // Ends with a comma, unlike link(), so files must be followed by another entry. Names are
  // inserted unescaped; just the body goes through json_text().
  auto file = [&](std::string_view name, std::string_view body) {
    return R"({"name":")" + top + "/" + std::string(name) + R"(","type":"file","mode":"755","data":)" +
           json_text("#!/bin/sh\n" + std::string(body) + "\n") + "},";
  };
  auto link = [&](std::string_view name, std::string_view target) {
    return R"({"name":")" + top + "/" + std::string(name) + R"(","type":"symlink","target":")" +
           std::string(target) + R"("})";
  };
  std::string out = "[";
  out += R"({"name":")" + top + R"(/","type":"dir"},)";
  out += file("bin/node", "echo v" + std::string(version));
  out += file("lib/node_modules/npm/bin/npm-cli.js", npm_body);
  out += file("lib/node_modules/npm/bin/npx-cli.js", "");
  out += file("lib/node_modules/corepack/dist/corepack.js", "");
  out += link("bin/npm", "../lib/node_modules/npm/bin/npm-cli.js") + ",";
  out += link("bin/npx", "../lib/node_modules/npm/bin/npx-cli.js") + ",";
  out += link("bin/corepack", "../lib/node_modules/corepack/dist/corepack.js");
  // The comma is added here, so `extra` must neither begin nor end with one.
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "]";
}

}  // namespace qb::node_release_test
