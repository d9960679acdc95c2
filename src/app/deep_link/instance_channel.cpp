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
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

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

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path)
    return fail(ErrorKind::InvalidInput, "the hand-over socket path is too long", text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int millis_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

struct InstanceChannel::State {
  State(rt::Strand s, OnHandOver callback, fs::path p)
      : strand(s), acceptor(s), on(std::move(callback)), path(std::move(p)) {}
  rt::Strand strand;
  Local::acceptor acceptor;
  OnHandOver on;
  fs::path path;
  std::atomic<bool> closed{false};
};

std::string encode_hand_over(const HandOver& hand_over) {
  boost::json::object message;
  boost::json::array args;
  for (const auto& arg : hand_over.args) args.emplace_back(arg);
  message["args"] = std::move(args);
  message["cwd"] = hand_over.working_folder;
  return boost::json::serialize(message) + "\n";
}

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

rt::Task<void> serve_one(std::shared_ptr<InstanceChannel::State> state, Local::socket socket) {
  if (!peer_is_this_user(socket.native_handle())) {
    QB_WARN(kTarget, "hand-over refused: the peer runs as another user");
    co_return;
  }
  std::string buffer;
  auto read = asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxHandOverBytes), '\n',
                                     asio::as_tuple(asio::use_awaitable));
  auto got = co_await rt::with_timeout(std::move(read), kReadLimit);
  if (!got || std::get<0>(*got)) {
    QB_WARN(kTarget, "hand-over dropped: no complete message from the second start");
    co_return;
  }
  auto hand_over = decode_hand_over(std::string_view(buffer).substr(0, std::get<1>(*got)));
  if (!hand_over) {
    QB_WARN(kTarget, "hand-over dropped", {"error", hand_over.error().message()});
    co_return;
  }
  co_await asio::async_write(socket, asio::buffer(kAck), asio::as_tuple(asio::use_awaitable));
  state->on(std::move(*hand_over));
}

rt::Task<void> accept_loop(std::shared_ptr<InstanceChannel::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (state->closed.load() || !state->acceptor.is_open()) co_return;
    if (ec) continue;
    rt::spawn_detached("instance hand-over", serve_one(state, std::move(socket)));
  }
}

}  // namespace

Result<std::shared_ptr<InstanceChannel>> InstanceChannel::listen(const fs::path& run_dir,
                                                                 OnHandOver on) {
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

  auto state = std::make_shared<State>(rt::Runtime::current().new_strand(), std::move(on), path);
  boost::system::error_code ec;
  state->acceptor.open(Local(), ec);
  if (!ec) state->acceptor.bind(Local::endpoint(path.string()), ec);
  if (!ec) ::chmod(path.c_str(), 0600);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(ErrorKind::Io, "the hand-over socket could not be opened: " + ec.message(),
                path.string());
  rt::spawn_detached("instance hand-over listener", state->strand, accept_loop(state));
  return std::shared_ptr<InstanceChannel>(new InstanceChannel(state));
}

InstanceChannel::~InstanceChannel() = default;

void InstanceChannel::close() {
  if (state_->closed.exchange(true)) return;
  ::unlink(state_->path.c_str());
  asio::post(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

Result<void> hand_over_to_running_instance(const fs::path& run_dir, const HandOver& hand_over,
                                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ASSIGN_OR_RETURN(const sockaddr_un addr, socket_address(run_dir / kSocketFileName));
  Fd conn;
  for (;;) {
    conn.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn.fd < 0) return fail(ErrorKind::Io, "no socket: " + errno_text(errno));
    if (::connect(conn.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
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
