#pragma once
// A loopback HTTP server that answers every request with the same raw bytes,
// written piece by piece: for responses no real server library would send
// (a stream cut short, a stall, a status with a body that must not be read).
// Each request is recorded as it arrived on the wire, header order included.
//
//   ScriptedHttpServer server({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n",
//                              "data: {\"choices\":[...]}\n\n"},
//                             /*hold_open=*/true);   // then stalls until release()
//   ... point a client at server.url("/v1") ...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qb::test {

class ScriptedHttpServer {
 public:
  // Listens on `address` (an IPv4 loopback one) at `port`, any free one when 0.
  explicit ScriptedHttpServer(std::vector<std::string> pieces, bool hold_open = false,
                              const char* address = "127.0.0.1", std::uint16_t port = 0)
      : pieces_(std::move(pieces)), hold_open_(hold_open), address_(address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, address, &addr.sin_addr), 1) << address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << address;
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttpServer() {
    release();
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
  }

  // Lets a held connection close.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  // Every request so far, head and body as received.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string request;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end)
          wanted = std::stoul(request.substr(at + 16, request.find("\r\n", at) - at - 16));
      }
      if (request.size() >= head_end + 4 + wanted) break;
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    for (const auto& piece : pieces_) {
      if (::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (hold_open_) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return released_; });
    }
  }

  std::vector<std::string> pieces_;
  bool hold_open_;
  std::string address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace qb::test
