/*
 * Runs a Python git server as a child process for as long as the object lives. The constructor
 * lays out a temporary folder with the repositories, token and certificate, passes those paths to
 * the script, and waits until it prints its port, from which the base URL is made. After that the
 * object and the server share only files: the token, the list of private repositories, the log and
 * the bare repositories. The destructor stops the child.
 */
#include "support/git_https_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/git_repo.h"

extern char** environ;

namespace qb::test {

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& file, std::string_view text, bool append = false) {
  std::ofstream out(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

// Takes argv by value because posix_spawnp wants writable char pointers, which stay valid only
// while these strings live unchanged. Returns the exit code, or -1 if the program did not start or
// was ended by a signal.
int run_and_wait(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // openssl draws its progress on the terminal; tests keep quiet.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

GitHttpsServer::GitHttpsServer(std::string token) : token_(std::move(token)) {
  const fs::path root = dir_.path() / "repos";
  fs::create_directories(root);
  set_token(token_);
  const std::string cert = (dir_.path() / "cert.pem").string();
  const std::string key = (dir_.path() / "key.pem").string();
  // Clients connect by IP address, so the certificate names it as a subjectAltName. It is
  // self-signed, which is why ca_file() can hand out the same file as the authority. -nodes leaves
  // the key without a passphrase.
  if (run_and_wait({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"}) != 0)
    throw std::runtime_error("openssl could not make the test certificate");

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end; the two original descriptors are then closed
  // in the child, as it needs neither.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<std::string> argv{"python3",
                                std::string(QB_FIXTURES_DIR) + "/git_https/server.py",
                                root.string(),
                                (dir_.path() / "token").string(),
                                (dir_.path() / "log").string(),
                                cert,
                                key};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own copy of the write end, or the read loop below would never see end
  // of file if the child exited without printing.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("python3 could not start");
  }
  // The server prints its port once it listens.
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // An empty line means the pipe closed, or a bare line break came, before any port was printed.
  if (line.empty()) throw std::runtime_error("the test git server did not start");
  base_ = "https://127.0.0.1:" + line;
}

GitHttpsServer::~GitHttpsServer() {
  // The guard matters because kill with -1 would signal every process it may reach. Waiting for
  // the child here means it has exited before dir_, a member, is destroyed.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// Replaces only the file; token() keeps returning the value given to the constructor.
void GitHttpsServer::set_token(std::string_view token) const {
  write_text(dir_.path() / "token", token);
}

fs::path GitHttpsServer::repo_dir(std::string_view full_name) const {
  return dir_.path() / "repos" / (std::string(full_name) + ".git");
}

// For "owner/game" this creates repos/owner/game.git, and the URL repeats that path under base().
// Private names are appended to a shared list, one per line, so earlier entries survive.
std::string GitHttpsServer::add_repo(std::string_view full_name, bool is_private) const {
  const fs::path dir = repo_dir(full_name);
  fs::create_directories(dir);
  run_git_in(dir, {"init", "--bare", "-q", "-b", "main"});
  if (is_private) write_text(dir_.path() / "repos" / "private", std::string(full_name) + "\n", true);
  return base_ + "/" + std::string(full_name) + ".git";
}

// A log that does not exist yet reads as no lines.
std::vector<std::string> GitHttpsServer::log_lines() const {
  std::ifstream in(dir_.path() / "log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void GitHttpsServer::clear_log() const { write_text(dir_.path() / "log", ""); }

}  // namespace qb::test
