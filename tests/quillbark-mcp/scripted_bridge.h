#pragma once
// A loopback stand-in for the studio's bridge whose answers the test scripts:
// per path, a list of raw replies used in turn (the last one repeats). An
// empty reply closes the connection without answering. Every request is
// recorded (path, Authorization header, body); the secret proofs apart from
// the rest. It answers a proof request for the connect secret it holds, or
// refuses when it holds none, as a listener that is no studio would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/mcp/connect.h"
#include "util/json/parse.h"

namespace qb::mcp::test {

inline std::string http_reply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

struct SeenRequest {
  std::string path;
  std::string authorization;
  std::string body;
};

class ScriptedBridge {
 public:
  // `delay`: how long every /invoke answer takes, as a studio waiting for the
  // user's permission would.
  explicit ScriptedBridge(std::map<std::string, std::vector<std::string>> replies,
                          std::chrono::milliseconds delay = {})
      : replies_(std::move(replies)), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBridge() {
    release_invokes();
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  ScriptedBridge(const ScriptedBridge&) = delete;
  ScriptedBridge& operator=(const ScriptedBridge&) = delete;

  std::uint16_t port() const { return port_; }
  // Every request but the proof requests.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    std::vector<SeenRequest> out;
    for (const auto& r : seen_)
      if (r.path != kConnectProofPath) out.push_back(r);
    return out;
  }
  std::vector<SeenRequest> proofs() const {
    std::lock_guard lock(mutex_);
    std::vector<SeenRequest> out;
    for (const auto& r : seen_)
      if (r.path == kConnectProofPath) out.push_back(r);
    return out;
  }
  // The secret it proves; none: it answers every proof request with 401.
  void hold_secret(std::optional<std::string> secret) {
    std::lock_guard lock(mutex_);
    secret_ = std::move(secret);
  }
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : seen()) n += r.path == path;
    return n;
  }

  // While held, every /invoke waits unanswered, as calls waiting for the
  // user's permission do, until released.
  void hold_invokes() {
    std::lock_guard lock(mutex_);
    held_.insert("/invoke");
  }
  // While held, every proof request waits unanswered, as a listener that
  // never answers would, until released.
  void hold_proofs() {
    std::lock_guard lock(mutex_);
    held_.insert(std::string(kConnectProofPath));
  }
  // Releases every held request.
  void release_invokes() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    changed_.notify_all();
  }
  // Waits until `n` requests to `path` arrived; false when the limit passed.
  bool wait_for(std::string_view path, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(
                 seen_.begin(), seen_.end(), [&](const auto& r) { return r.path == path; })) >= n;
    });
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Each connection on its own thread, so that calls may overlap.
      workers_.emplace_back([this, conn] { answer(conn); });
    }
  }
  void answer(int conn) {
    std::string data;
    char chunk[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      const ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) break;
      data.append(chunk, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto at = lower(data.substr(0, head_end)).find("content-length:");
          if (at != std::string::npos) length = std::stoul(data.substr(at + 15));
        }
      }
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    }
    SeenRequest req;
    const auto space = data.find(' ');
    req.path = data.substr(space + 1, data.find(' ', space + 1) - space - 1);
    const auto head = data.substr(0, head_end);
    if (auto at = lower(head).find("authorization: "); at != std::string::npos)
      req.authorization = head.substr(at + 15, head.find("\r\n", at) - at - 15);
    if (head_end != std::string::npos) req.body = data.substr(head_end + 4);
    const std::string path = req.path;
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      auto& list = replies_[req.path];
      const std::size_t used = used_[req.path]++;
      if (!list.empty()) reply = list[std::min(used, list.size() - 1)];
      if (path == kConnectProofPath && list.empty()) reply = proof_reply(req.body);
      seen_.push_back(std::move(req));
    }
    changed_.notify_all();
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !held_.contains(path); });
    }
    if (delay_.count() > 0 && path == "/invoke") std::this_thread::sleep_for(delay_);
    std::size_t done = 0;
    while (done < reply.size()) {
      // The asker may have given up waiting: no SIGPIPE for that.
      const ssize_t n = ::send(conn, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(conn, SHUT_RDWR);
    ::close(conn);
  }
  // Under the lock.
  std::string proof_reply(const std::string& body) const {
    if (!secret_) return http_reply(401, R"({"ok":false,"error":"unauthorized"})");
    const auto parsed = json::parse(body);
    const auto* nonce =
        parsed && parsed->is_object() ? parsed->as_object().if_contains("nonce") : nullptr;
    if (nonce == nullptr || !nonce->is_string()) return http_reply(400, "{}");
    const std::string proof = connect_proof(*secret_, std::string(nonce->get_string())).value();
    return http_reply(200, R"({"proof":")" + proof + R"("})");
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  std::map<std::string, std::vector<std::string>> replies_;
  std::map<std::string, std::size_t> used_;
  std::chrono::milliseconds delay_;
  std::vector<SeenRequest> seen_;
  std::optional<std::string> secret_ = "secret-1";
};

}  // namespace qb::mcp::test
