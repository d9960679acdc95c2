/*
 * Passes the arguments of a second start to the instance that already runs, over a Unix stream
 * socket in the run folder. On the listening side listen() checks the folder, binds the socket and
 * spawns accept_loop, which gives each connection its own serve_one task; that task reads one
 * line, decodes it, confirms it and posts it to the callback strand. The sending side is plain
 * blocking code under one deadline: connect, send the line, wait for the confirmation. The tasks
 * share State by shared pointer, so it lives until the last of them ends.
 */
#include "app/deep_link/instance_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "log/log.h"
#include "platform/single_instance.h"
#include "util/rt/runtime.h"
#include "util/text.h"

namespace qb::deep_link {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::deep_link";
constexpr std::string_view kAck = "ok\n";
constexpr auto kReadLimit = std::chrono::seconds(2);
constexpr auto kAckLimit = std::chrono::seconds(2);
// An accept that fails (out of descriptors, say) fails again at once while the
// connection waits: pause before the next try instead of spinning.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// Any process of this user can connect: at most this many warnings a minute
// about bad connections reach the log.
constexpr int kWarningsPerWindow = 5;
constexpr auto kWarningWindow = std::chrono::seconds(60);

// Reads the peer's user from the kernel through the connected socket, so nothing the peer sends
// can influence it. A failed query counts as another user. Both ends call it before any message
// bytes move.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The comparison is >= because the terminating NUL must fit as well: with the 108 bytes Linux
  // gives sun_path, a path of 107 bytes passes and one of 108 is refused. The memcpy below relies
  // on this.
  if (text.size() >= sizeof addr.sun_path)
    return fail(ErrorKind::InvalidInput, "the hand-over socket path is too long", text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Closes the descriptor on every return path of the sender. After a manual close the field must go
// back to -1, or the destructor would close a number that may by then belong to something else.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Never returns a negative number, because poll() takes one as "wait without limit". Once the
// deadline has passed the result is 0 and poll() only looks at the current state.
int millis_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Lets the first few warnings of each window through and counts the rest;
// the next line that gets through says how many were left out.
class WarningLimiter {
 public:
  // Nullopt: stay quiet. Otherwise the number of warnings left out before it.
  std::optional<std::uint64_t> admit() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // Example: of 12 warnings within one minute the first 5 return 0 and the other 7 return
    // nullopt. The first one after the window has run out starts a new window and returns 7, and
    // the count begins again at 0.
    if (now - window_start_ >= kWarningWindow) {
      window_start_ = now;
      in_window_ = 0;
    }
    if (in_window_ >= kWarningsPerWindow) {
      ++left_out_;
      return std::nullopt;
    }
    ++in_window_;
    return std::exchange(left_out_, 0);
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  int in_window_ = 0;
  std::uint64_t left_out_ = 0;
};

// Shared by the channel object, the accept loop and each running hand-over. The acceptor is built
// on `strand` and may be touched only there; `closed` is atomic because close() sets it from
// whatever thread calls it.
struct InstanceChannel::State {
  State(rt::Strand s, rt::Strand c, OnHandOver callback, fs::path p)
      : strand(s), callbacks(c), acceptor(s), on(std::move(callback)), path(std::move(p)) {}
  rt::Strand strand;
  // Hand-overs reach the callback one at a time, in the order they were taken.
  rt::Strand callbacks;
  Local::acceptor acceptor;
  OnHandOver on;
  fs::path path;
  std::atomic<bool> closed{false};
  WarningLimiter warnings;
};

std::string encode_hand_over(const HandOver& hand_over) {
  boost::json::object message;
  boost::json::array args;
  for (const auto& arg : hand_over.args) args.emplace_back(arg);
  message["args"] = std::move(args);
  message["cwd"] = hand_over.working_folder;
  // The line feed can serve as the end mark because the JSON serializer escapes line feeds inside
  // strings, so an argument that contains one cannot cut the message short.
  return boost::json::serialize(message) + "\n";
}

// All or nothing: one argument that is not a string refuses the whole message. An empty "args"
// array is accepted, and further keys are ignored. The line feed at the end may stay on, since
// JSON allows trailing white space.
Result<HandOver> decode_hand_over(std::string_view line) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(line, ec);
  auto bad = [] { return fail(ErrorKind::InvalidInput, "the hand-over message is malformed"); };
  if (ec || !value.is_object()) return bad();
  const auto* args = value.as_object().if_contains("args");
  const auto* cwd = value.as_object().if_contains("cwd");
  if (!args || !args->is_array() || !cwd || !cwd->is_string()) return bad();
  HandOver out;
  for (const auto& arg : args->as_array()) {
    if (!arg.is_string()) return bad();
    out.args.emplace_back(arg.get_string());
  }
  out.working_folder = std::string(cwd->get_string());
  return out;
}

namespace {

void warn_limited(InstanceChannel::State& state, std::string_view message,
                  std::optional<std::string> error = std::nullopt) {
  const auto left_out = state.warnings.admit();
  if (!left_out) return;
  if (error && *left_out > 0)
    QB_WARN(kTarget, message, {"error", *error}, {"warnings_left_out", *left_out});
  else if (error)
    QB_WARN(kTarget, message, {"error", *error});
  else if (*left_out > 0)
    QB_WARN(kTarget, message, {"warnings_left_out", *left_out});
  else
    QB_WARN(kTarget, message);
}

rt::Task<void> serve_one(std::shared_ptr<InstanceChannel::State> state, Local::socket socket) {
  if (!peer_is_this_user(socket.native_handle())) {
    warn_limited(*state, "hand-over refused: the peer runs as another user");
    co_return;
  }
  std::string buffer;
  // The buffer's size limit ends the read with an error when no line feed comes within it, so a
  // peer cannot make it grow further. as_tuple delivers errors as values instead of exceptions.
  auto read = asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxHandOverBytes), '\n',
                                     asio::as_tuple(asio::use_awaitable));
  auto got = co_await rt::with_timeout(std::move(read), kReadLimit);
  // A result that is there can still hold a read error, for instance when the peer closed before
  // its line feed; both cases end the connection without a confirmation.
  if (!got || std::get<0>(*got)) {
    warn_limited(*state, "hand-over dropped: no complete message from the second start");
    co_return;
  }
  // The read may have fetched bytes beyond the line feed. The returned count ends just after it,
  // so only the first line is decoded.
  auto hand_over = decode_hand_over(std::string_view(buffer).substr(0, std::get<1>(*got)));
  if (!hand_over) {
    warn_limited(*state, "hand-over dropped", hand_over.error().message());
    co_return;
  }
  // A second start that stops reading must not hold this task forever; the
  // links are taken either way.
  auto ack = asio::async_write(socket, asio::buffer(kAck), asio::as_tuple(asio::use_awaitable));
  auto acked = co_await rt::with_timeout(std::move(ack), kAckLimit);
  if (!acked || std::get<0>(*acked))
    warn_limited(*state, "hand-over taken, but the second start did not receive the confirmation");
  // The callback runs on its own strand, so a slow one delays neither the accept loop nor other
  // confirmations. The catch blocks keep an exception inside this one hand-over, and the next one
  // still runs.
  asio::post(state->callbacks, [state, taken = std::move(*hand_over)]() mutable {
    try {
      state->on(std::move(taken));
    } catch (const std::exception& e) {
      QB_ERROR(kTarget, "hand-over failed", {"error", e.what()});
    } catch (...) {
      QB_ERROR(kTarget, "hand-over failed", {"error", "an exception of an unknown type"});
    }
  });
}

rt::Task<void> accept_loop(std::shared_ptr<InstanceChannel::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Checked before the error, because close() makes the pending accept fail and that must end
    // the loop without a warning or a retry.
    if (state->closed.load() || !state->acceptor.is_open()) co_return;
    if (ec) {
      warn_limited(*state, "hand-over listener: a connection could not be accepted", ec.message());
      asio::steady_timer pause(state->strand, kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    rt::spawn_detached("instance hand-over", serve_one(state, std::move(socket)));
  }
}

}  // namespace

Result<std::shared_ptr<InstanceChannel>> InstanceChannel::listen(const fs::path& run_dir,
                                                                 OnHandOver on) {
  // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
  // test. The mask 077 picks the group and other bits: mode 0700 gives 0 and passes, 0750 gives
  // 050 and is refused.
  struct stat st {};
  if (::lstat(run_dir.c_str(), &st) != 0)
    return fail(ErrorKind::Io, "the run folder cannot be read: " + errno_text(errno),
                run_dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(ErrorKind::Conflict, "the run folder is not private to this user",
                run_dir.string());

  const fs::path path = run_dir / kSocketFileName;
  if (::lstat(path.c_str(), &st) == 0) {
    // Only the holder of the instance lock listens: a socket here is stale.
    if (!S_ISSOCK(st.st_mode))
      return fail(ErrorKind::Conflict, "something other than a socket is in the way",
                  path.string());
    ::unlink(path.c_str());
  }

  auto& runtime = rt::Runtime::current();
  auto state =
      std::make_shared<State>(runtime.new_strand(), runtime.new_strand(), std::move(on), path);
  boost::system::error_code ec;
  state->acceptor.open(Local(), ec);
  if (!ec) state->acceptor.bind(Local::endpoint(path.string()), ec);
  // The mode is narrowed between bind and listen. Until listen() runs, a connect is refused, so
  // nobody gets in while the file still has the mode that bind gave it.
  if (!ec && ::chmod(path.c_str(), 0600) != 0) {
    // Taken before the unlink, which could overwrite errno.
    ec = boost::system::error_code(errno, boost::system::system_category());
    ::unlink(path.c_str());
  }
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(ErrorKind::Io, "the hand-over socket could not be opened: " + ec.message(),
                path.string());
  rt::spawn_detached("instance hand-over listener", state->strand, accept_loop(state));
  return std::shared_ptr<InstanceChannel>(new InstanceChannel(state));
}

// Letting go of the channel does not stop the listener, since the accept loop holds the state
// itself; close() does.
InstanceChannel::~InstanceChannel() = default;

void InstanceChannel::close() {
  // Only the first call goes on. A repeated unlink could remove the socket of an instance that
  // started in the meantime.
  if (state_->closed.exchange(true)) return;
  ::unlink(state_->path.c_str());
  // The acceptor belongs to the strand, so closing it directly from the caller's thread would race
  // with the accept loop. The captured state keeps it alive until then.
  asio::post(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

Result<void> hand_over_to_running_instance(const fs::path& run_dir, const HandOver& hand_over,
                                           std::chrono::milliseconds limit) {
  // One deadline covers connecting, sending and waiting for the reply; time spent on retries is
  // missing from the later steps.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ASSIGN_OR_RETURN(const sockaddr_un addr, socket_address(run_dir / kSocketFileName));
  Fd conn;
  for (;;) {
    conn.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn.fd < 0) return fail(ErrorKind::Io, "no socket: " + errno_text(errno));
    if (::connect(conn.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    // Saved first, because close() may change errno and the decision below depends on it.
    const int err = errno;
    ::close(conn.fd);
    conn.fd = -1;
    // The running instance may still be starting and not listen yet.
    if ((err == ENOENT || err == ECONNREFUSED) && millis_left(deadline) > 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return fail(ErrorKind::Unavailable, "the running instance did not answer: " + errno_text(err));
  }
  if (!peer_is_this_user(conn.fd))
    return fail(ErrorKind::Conflict, "the hand-over socket belongs to another user");

  const std::string message = encode_hand_over(hand_over);
  std::size_t sent = 0;
  while (sent < message.size()) {
    pollfd p{.fd = conn.fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, millis_left(deadline)) <= 0)
      return fail(ErrorKind::Timeout, "the running instance did not take the links in time");
    // MSG_NOSIGNAL turns a connection closed by the other side into an EPIPE error; without it
    // SIGPIPE would end the process. A partial send only advances `sent`, and the loop sends the
    // rest.
    const ssize_t n = ::send(conn.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN)
      return fail(ErrorKind::Io, "the links could not be sent: " + errno_text(errno));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  while (reply.size() < kAck.size()) {
    pollfd p{.fd = conn.fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, millis_left(deadline)) <= 0)
      return fail(ErrorKind::Timeout, "the running instance did not confirm the links in time");
    char chunk[8];
    const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
    // The listener closes without a reply when it drops a message. The reply is then shorter than
    // kAck and the comparison after the loop reports a refusal.
    if (n == 0) break;
    if (n < 0 && errno != EINTR)
      return fail(ErrorKind::Io, "the confirmation could not be read: " + errno_text(errno));
    if (n > 0) reply.append(chunk, static_cast<std::size_t>(n));
  }
  if (reply != kAck) return fail(ErrorKind::Io, "the running instance refused the links");
  return {};
}

void hand_over_from_second_start(std::span<const std::string> args) {
  auto run_dir = platform::run_dir();
  if (!run_dir) {
    QB_WARN(kTarget, "second start: the run folder did not resolve; nothing was handed over",
            {"error", run_dir.error().message()});
    return;
  }
  std::error_code ec;
  // The program's own name goes along as the first argument, which the receiving side skips. If
  // the current folder cannot be read, the working folder is sent as an empty text.
  HandOver hand_over{{args.begin(), args.end()}, fs::current_path(ec).string()};
  // The running instance listens only once its window is up; before that it
  // may still be making its checked boot backup, which takes a while on a
  // large database. Its lock is held all along, so wait for it rather than
  // drop the links.
  auto sent = hand_over_to_running_instance(*run_dir, hand_over, kSecondStartWait);
  if (sent)
    QB_INFO(kTarget, "second start: arguments handed over to the running instance");
  else
    QB_WARN(kTarget, "second start: the running instance did not take the arguments",
            {"error", sent.error().message()});
}

}  // namespace qb::deep_link
