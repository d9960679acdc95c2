/*
 * Turns a handoff file on disk into a session bearer for a local HTTP listener. Data passes
 * through a fixed chain: the path is checked, the file is read, the process it names is compared
 * with the recorded one, the listener answers a challenge, and then the secret and the working
 * folder are posted. A later step relies on what the earlier ones established, so their order
 * matters. The handshake runs under the session lock in ConnectState and either reuses or replaces
 * the session cached there. Running out of file descriptors is carried separately from a plain
 * refusal, because it says nothing about the studio.
 */
#include "core/mcp/connect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "platform/data_dirs.h"
#include "util/env/env.h"
#include "util/hmac.h"
#include "util/json/json.h"
#include "util/process/process_identity.h"

namespace qb::mcp {

namespace fs = std::filesystem;

QB_JSON_RECORD(HandoffFile, field("bridge_port", &HandoffFile::bridge_port),
               field("connect_secret", &HandoffFile::connect_secret),
               field("app_pid", &HandoffFile::app_pid),
               field("app_version", &HandoffFile::app_version),
               field("written_at", &HandoffFile::written_at),
               field("app_exe", &HandoffFile::app_exe),
               field("app_start_time", &HandoffFile::app_start_time))

namespace {

struct ProofAnswer {
  std::string proof;
};
QB_JSON_RECORD(ProofAnswer, field("proof", &ProofAnswer::proof))

// Bytes of the challenge: enough that no answer can be guessed or replayed.
constexpr std::size_t kNonceBytes = 32;

// One shape for both outcomes: the handshake reads bearer only when ok is true, and error only
// when it is false.
struct ConnectAnswer {
  bool ok = false;
  std::optional<std::string> bearer;
  std::optional<std::string> error;
};
QB_JSON_RECORD(ConnectAnswer, field("ok", &ConnectAnswer::ok),
               field("bearer", &ConnectAnswer::bearer), field("error", &ConnectAnswer::error))

// A handoff file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kHandoffLimit = 64 * 1024;

// An unset variable gives none. A variable set to nothing gives none too, unless allow_empty is
// true, when it becomes an empty path.
std::optional<fs::path> env_path(const char* name, bool allow_empty) {
  const auto value = env::get(name);
  if (!value) return std::nullopt;
  if (value->empty() && !allow_empty) return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> home_folder() {
  if (auto home = env_path("HOME", false); home && home->is_absolute()) return home;
  return std::nullopt;
}

// With neither variable holding an absolute path the list is empty, and handoff_path_allowed then
// refuses every path.
std::vector<fs::path> allowed_roots() {
  std::vector<fs::path> roots;
  auto home = home_folder();
  if (auto data = env_path("XDG_DATA_HOME", false); data && data->is_absolute())
    roots.push_back(*data);
  else if (home)
    roots.push_back(*home / ".local" / "share");
  if (home) roots.push_back(*home);
  return roots;
}

// The pieces of a path; none when it is relative or holds "." or "..".
std::optional<std::vector<std::string>> path_pieces(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::vector<std::string> pieces;
  for (const auto& piece : path) {
    std::string text = piece.string();
    // Skips the root and the empty last piece that a trailing slash leaves, so "/home/a/" and
    // "/home/a" both give home, a.
    if (text.empty() || text == "/") continue;
    if (text == "." || text == "..") return std::nullopt;
    pieces.push_back(std::move(text));
  }
  return pieces;
}

std::string body_of_connect(std::string_view client, const fs::path& cwd) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("client");
  w.string(client);
  w.key("cwd");
  // Folder names that are not UTF-8 cannot travel in JSON; the reader refuses
  // invalid text, so unrepresentable bytes become U+FFFD first.
  std::string folder = cwd.string();
  std::string clean;
  clean.reserve(folder.size());
  for (std::size_t i = 0; i < folder.size();) {
    const auto c = static_cast<unsigned char>(folder[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
    // is 14, so three. A stray continuation byte such as 0x82 matches no case and gets 0.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    // The length test comes first, so the loop never reads past the end of the name. Each
    // following byte must have the form 10xxxxxx, which shifted right by 6 is 2.
    bool valid = len != 0 && i + len <= folder.size();
    for (std::size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(folder[i + k]) >> 6) == 2;
    if (valid) {
      clean.append(folder, i, len);
      i += len;
    } else {
      // Only one byte is consumed, so scanning resumes at the very next one. A name ending in the
      // cut-off pair E2 82 therefore yields two replacement characters.
      clean += "\xEF\xBF\xBD";
      ++i;
    }
  }
  w.string(clean);
  w.end_object();
  return out;
}

std::string body_of_proof(std::string_view nonce) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("nonce");
  w.string(nonce);
  w.end_object();
  return out;
}

// EMFILE is this process's own limit, ENFILE the system-wide one. Callers set errno to 0
// beforehand, so that an old value is not taken for a shortage.
bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

}  // namespace

// The first source that is set wins, even when it is empty. An empty value leaves a relative path,
// which read_handoff later refuses. The platform folder is used as it stands, without "Quillbark"
// appended.
std::optional<fs::path> handoff_path_from_env() {
  std::optional<fs::path> product;
  if (auto base = env_path("QUILLBARK_LOCAL_DATA_OVERRIDE", true))
    product = *base / "Quillbark";
  else if (auto local = env_path("LOCALAPPDATA", true))
    product = *local / "Quillbark";
  else if (auto dir = platform::local_data_dir(); dir && !dir->empty())
    product = *dir;
  if (!product) return std::nullopt;
  return *product / "run" / "cli-connect.json";
}

// Comparing whole pieces keeps /home/ab/x out of the root /home/a, which a plain string prefix
// would let in. A root without pieces, as from HOME=/, is passed over; otherwise it would match
// every absolute path.
bool handoff_path_allowed(const fs::path& path) {
  const auto pieces = path_pieces(path);
  if (!pieces) return false;
  for (const auto& root : allowed_roots()) {
    const auto base = path_pieces(root);
    // Linux folder names are case-sensitive, so pieces are compared exactly.
    if (base && !base->empty() && base->size() <= pieces->size() &&
        std::equal(base->begin(), base->end(), pieces->begin()))
      return true;
  }
  return false;
}

std::optional<HandoffFile> read_handoff(const fs::path& path) {
  if (!handoff_path_allowed(path)) return std::nullopt;
  // The studio writes the file 0600 as this user; a link or another owner's
  // file could point the secret at someone else's listener.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // The checks use the open descriptor, so they describe the same file that is read below, even if
  // the path is replaced meanwhile. O_NONBLOCK lets the open return at once on a FIFO, which
  // S_ISREG then turns away.
  bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              static_cast<std::size_t>(st.st_size) <= kHandoffLimit;
  while (good) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) good = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is applied again while reading; at most one
    // extra buffer is taken in before the loop stops.
    if (text.size() > kHandoffLimit) good = false;
  }
  ::close(fd);
  if (!good) return std::nullopt;
  auto handoff = json::read<HandoffFile>(text);
  if (!handoff) return std::nullopt;
  return std::move(*handoff);
}

Result<std::string> connect_proof(std::string_view secret, std::string_view nonce) {
  std::string message(kConnectProofContext);
  message += nonce;
  return hmac_sha256_hex(secret, message);
}

Verdict check_handoff_studio(const HandoffFile& handoff) {
  if (!handoff.app_exe || handoff.app_exe->empty() || !handoff.app_start_time) return Verdict::No;
  // The pid must fit the signed pid_t: 3000000000 would turn negative in the cast with a 32-bit
  // pid_t.
  if (handoff.app_pid == 0 ||
      handoff.app_pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    return Verdict::No;
  errno = 0;
  const auto found = process::identity_of(static_cast<pid_t>(handoff.app_pid));
  if (!found) return out_of_descriptors(errno) ? Verdict::NoDescriptor : Verdict::No;
  // The start time tells the studio apart from a later process that was given the same pid, even
  // one running the same program.
  return found->exe == *handoff.app_exe && found->start_time == *handoff.app_start_time
             ? Verdict::Yes
             : Verdict::No;
}

// Asks for the proof of a fresh challenge; nothing of the handoff travels
// with the question.
Verdict check_listener_proof(const HttpClient& client, const HandoffFile& handoff) {
  const std::string nonce = random_hex(kNonceBytes);
  const auto outcome = client.post(handoff.bridge_port, kConnectProofPath, std::string_view{},
                                   body_of_proof(nonce), false, kConnectTimeLimit);
  if (!outcome.answer)
    return outcome.failure.out_of_descriptors ? Verdict::NoDescriptor : Verdict::No;
  const auto& answer = *outcome.answer;
  if (answer.status != 200 || answer.body_error) return Verdict::No;
  const auto decoded = json::read<ProofAnswer>(answer.body);
  const auto expected = connect_proof(handoff.connect_secret, nonce);
  // Both results must be present before they are compared, so an unreadable answer or a failed
  // HMAC computation counts as No.
  return decoded && expected && hmac_equal(decoded->proof, *expected) ? Verdict::Yes : Verdict::No;
}

// Waits for a running handshake to finish. The mutex is not recursive, so a caller must not
// already hold session_lock.
void clear_connect_session(ConnectState& state) {
  std::lock_guard lock(state.session_lock);
  state.session.reset();
}

HandshakeOutcome connect_handshake(ConnectState& state, const HttpClient& client,
                                   std::string_view client_name) {
  std::lock_guard lock(state.session_lock);
  std::optional<HandoffFile> handoff;
  errno = 0;
  if (state.handoff_path) handoff = read_handoff(*state.handoff_path);
  // A shortage returns before the reset below, so a cached session survives it and can be reused
  // once descriptors are free again.
  if (!handoff && out_of_descriptors(errno)) return 3;
  if (!handoff) {
    state.session.reset();
    return 0;
  }
  const Verdict studio = check_handoff_studio(*handoff);
  if (studio == Verdict::NoDescriptor) return 3;
  if (studio == Verdict::No) {
    state.session.reset();
    return 0;
  }
  // The session belongs to the studio that proved the secret: reused only
  // while the handoff names that very process, otherwise proven afresh.
  if (state.session) {
    // app_version and written_at are not compared: a handoff rewritten with only a new written_at
    // keeps the session. The optional fields can be dereferenced because check_handoff_studio
    // answers Yes only when both are present.
    const auto& s = *state.session;
    if (s.bridge_port == handoff->bridge_port && s.app_pid == handoff->app_pid &&
        s.connect_secret == handoff->connect_secret && s.app_exe == *handoff->app_exe &&
        s.app_start_time == *handoff->app_start_time)
      return Connected{s.bridge_port, s.bearer};
    state.session.reset();
  }
  const Verdict proven = check_listener_proof(client, *handoff);
  if (proven == Verdict::NoDescriptor) return 3;
  if (proven == Verdict::No) return 0;

  // Counted before sending, so attempts that get no answer are included, while reused sessions and
  // failed proofs are not.
  ++state.connects_sent;
  // The secret leaves this process here for the first time, as the bearer of the request, and only
  // after the listener's proof was accepted.
  const auto outcome = client.post(handoff->bridge_port, "/connect", handoff->connect_secret,
                                   body_of_connect(client_name, state.current_folder));
  if (!outcome.answer) return outcome.failure.out_of_descriptors ? 3 : 0;
  const auto& answer = *outcome.answer;
  if (answer.status < 200 || answer.status > 299 || answer.body_error) return 0;
  auto decoded = json::read<ConnectAnswer>(answer.body);
  if (!decoded) return 0;
  if (decoded->ok) {
    // An ok without a usable bearer counts as unreachable, and nothing is cached.
    if (!decoded->bearer || decoded->bearer->empty()) return 0;
    state.session =
        ConnectSession{*decoded->bearer, handoff->connect_secret, handoff->bridge_port,
                       handoff->app_pid, *handoff->app_exe,       *handoff->app_start_time};
    return Connected{handoff->bridge_port, *decoded->bearer};
  }
  if (decoded->error && *decoded->error == "not_a_project") return 1;
  return 0;
}

}  // namespace qb::mcp
