/*
 * Hands tests the bytes of ready-made archives and a local server to download them from. The read
 * helpers return whole files from the pack folder as strings. HttpsServer makes a short-lived
 * certificate with openssl, starts a python3 script as a child process and learns the port from
 * the first line the child prints; url and manifest build their addresses from that port.
 */
#pragma once
// The packed fixture kit (built by tests/fixtures/gsd-kit-pack/pack.py) and a
// loopback HTTPS server that serves it, trusted through SSL_CERT_FILE.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gsd/kit/pin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qb::gsd::test {

namespace pack_fs = std::filesystem;

inline pack_fs::path pack_dir() {
  return QB_GSD_PACK_DIR;
}

// A file that cannot be opened gives an empty string and no error, so a mistyped name shows up as
// empty content.
inline std::string read_bytes(const pack_fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline std::string packed(std::string_view name) {
  return read_bytes(pack_dir() / (std::string(name) + ".tgz"));
}
inline std::string packed_sri(std::string_view name) {
  return read_bytes(pack_dir() / (std::string(name) + ".sri"));
}
inline std::string hostile(std::string_view name) {
  return read_bytes(pack_dir() / "hostile" / (std::string(name) + ".tgz"));
}

// Runs a program to its end; its exit code.
inline int run_program(const std::vector<std::string>& argv) {
  // posix_spawnp wants a null-terminated array of non-const pointers. They borrow the buffers of
  // argv, which outlives the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With all three standard streams on /dev/null the program cannot wait for input or mix its
  // messages into the test output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Exit codes run from 0 to 255, so -1 stays distinct; it stands for a failed start here and for
  // an end by signal below.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The server runs until it is dropped (its standard input closes).
class HttpsServer {
 public:
  HttpsServer() {
    const std::string cert = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    // The key is left without a passphrase so that the server can load it unattended. The address
    // is also given as subjectAltName because TLS clients match an IP address against that field.
    const int made = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                  cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                  "subjectAltName=IP:127.0.0.1"});
    if (made != 0) throw std::runtime_error("openssl could not make the test certificate");
    cert_ = cert;
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the read end as standard input and the write end as standard output. It must
    // not keep in[1]: holding its own write end, it would never see end of file, and the
    // destructor would wait forever.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script =
        (pack_fs::path(QB_FIXTURES_DIR) / "gsd-kit-pack" / "https_server.py").string();
    const std::string root = pack_dir().string();
    std::vector<std::string> argv{"python3", script, cert, key, root};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the HTTPS server");
    // Reads byte by byte up to the newline and blocks until the server has printed its port. If
    // the child exits first, the line is empty and std::stoi throws.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::stoi(line);
  }
  // The close has to come first: waitpid blocks until the child exits, and the child exits on end
  // of file.
  ~HttpsServer() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The certificate that makes the server trusted.
  const std::string& cert() const { return cert_; }

  // The packed 1.19.0 release as served here.
  PinnedManifest manifest() const {
    // Only the URL is replaced, since the port is known only once the server runs; the other
    // fields stay as pinned.json gives them.
    PinnedManifest pin = parse_pinned_manifest(read_bytes(pack_dir() / "pinned.json")).value();
    pin.tarball_url = url("/-/gsd-core-1.19.0.tgz");
    return pin;
  }

 private:
  // Members are destroyed after the destructor's body, so the certificate and key files last until
  // the server has exited.
  qb::test::TempDir dir_;
  std::string cert_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace qb::gsd::test
