#include "core/mcp/http_post.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qb::mcp {
namespace {

using namespace std::chrono_literals;

// A loopback server that answers every request with `{"n":<count>}` and the
// connection header it is told, counting the connections it accepted.
class CountingServer {
 public:
  // HangUpAtNext: keeps the connection, but ends it unread when the next
  // request arrives on it, as a server does that closes an idle connection
  // just as the client sends. ReadNextThenHangUp: keeps the connection,
  // reads the next request on it whole (counting it) and ends it unanswered,
  // as a server does that goes down while it runs a call.
  enum class Then { Keep, SayClose, HangUp, HangUpAtNext, ReadNextThenHangUp };

  explicit CountingServer(Then then) : then_(then) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, conn] { answer(conn); });
    }
  }
  void answer(int conn) {
    int answered = 0;
    std::string data;
    char chunk[4096];
    for (;;) {
      const auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        if (const auto at = data.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(data.substr(at + 16));
        if (data.size() >= end + 4 + length) {
          int n = 0;
          {
            std::lock_guard lock(mutex_);
            heads_.push_back(data.substr(0, end));
            n = static_cast<int>(heads_.size());
          }
          data.erase(0, end + 4 + length);
          if (then_ == Then::ReadNextThenHangUp && answered++ > 0) break;
          const std::string body = "{\"n\":" + std::to_string(n) + "}";
          const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
              (then_ == Then::SayClose ? "\r\nConnection: close" : "\r\nConnection: keep-alive") +
              "\r\n\r\n" + body;
          if (::write(conn, reply.data(), reply.size()) < 0) break;
          if (then_ == Then::HangUpAtNext) {
            pollfd next{conn, POLLIN, 0};
            while (::poll(&next, 1, 50) == 0 && !stop_) {
            }
            break;
          }
          if (then_ != Then::Keep && then_ != Then::ReadNextThenHangUp) break;
          continue;
        }
      }
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 50) == 0) {
        if (stop_) break;
        continue;
      }
      const ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) break;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(conn);
  }

  Then then_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

std::string body_of(const HttpClient::Outcome& outcome) {
  if (!outcome.answer) return "<failed: " + outcome.failure.message + ">";
  return outcome.answer->body;
}

// Calls follow one another on one connection while the server keeps it, a
// time-limited call among them; a call to another port neither uses it nor
// keeps more than one connection.
TEST(HttpClient, CallsReuseTheOneConnectionTheServerKeeps) {
  CountingServer server(CountingServer::Then::Keep);
  HttpClient client;
  EXPECT_EQ(body_of(client.post(server.port(), "/invoke", "b", "{}")), R"({"n":1})");
  EXPECT_EQ(body_of(client.post(server.port(), "/invoke", "b", "{}", false, 5s)), R"({"n":2})");
  EXPECT_EQ(body_of(client.post(server.port(), "/invoke", "b", "{}")), R"({"n":3})");
  EXPECT_EQ(server.accepted(), 1);
  for (const auto& head : server.heads())
    EXPECT_NE(head.find("\r\nConnection: keep-alive"), std::string::npos) << head;

  CountingServer other(CountingServer::Then::Keep);
  EXPECT_EQ(body_of(client.post(other.port(), "/invoke", "b", "{}")), R"({"n":1})");
  EXPECT_EQ(body_of(client.post(server.port(), "/invoke", "b", "{}")), R"({"n":4})");
  EXPECT_EQ(other.accepted(), 1);
  EXPECT_EQ(server.accepted(), 2);
}

// A connection the server closed, or said it would close, is never written
// to again: the next call connects anew and is answered.
TEST(HttpClient, AConnectionTheServerEndsIsNotUsedAgain) {
  for (const auto then : {CountingServer::Then::HangUp, CountingServer::Then::SayClose}) {
    CountingServer server(then);
    HttpClient client;
    EXPECT_EQ(body_of(client.post(server.port(), "/invoke", "b", "{}")), R"({"n":1})");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(body_of(client.post(server.port(), "/invoke", "b", "{}")), R"({"n":2})");
    EXPECT_EQ(server.accepted(), 2);
  }
}

// A kept connection the server ends as the next request goes out on it
// costs that request nothing: it goes again on a new connection, which is
// kept in turn.
TEST(HttpClient, ARequestOnAKeptConnectionTheServerEndsGoesAgainOnANewOne) {
  CountingServer server(CountingServer::Then::HangUpAtNext);
  HttpClient client;
  for (int call = 1; call <= 3; ++call) {
    EXPECT_EQ(body_of(client.post(server.port(), "/invoke", "b", "{}")),
              "{\"n\":" + std::to_string(call) + "}");
    EXPECT_EQ(server.accepted(), call);
  }
}

// A kept connection the server ends only after reading the next request
// whole may have run that call: it is not sent again, and fails.
TEST(HttpClient, ARequestTheServerReadWholeIsNotSentAgainWhenItHangsUp) {
  CountingServer server(CountingServer::Then::ReadNextThenHangUp);
  HttpClient client;
  EXPECT_EQ(body_of(client.post(server.port(), "/invoke", "b", "{}")), R"({"n":1})");
  const auto second = client.post(server.port(), "/invoke", "b", "{}");
  ASSERT_FALSE(second.answer) << second.answer->body;
  EXPECT_EQ(second.failure.message.rfind("error reading response", 0), 0u)
      << second.failure.message;
  EXPECT_EQ(server.heads().size(), 2u);
  EXPECT_EQ(server.accepted(), 1);
}

}  // namespace
}  // namespace qb::mcp
