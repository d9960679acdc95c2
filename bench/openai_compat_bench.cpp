// The OpenAI-compatible streaming adapter end to end: a streamed
// chat-completions answer from a loopback server, through the HTTP client,
// the parser and the session's event stream, to the reader of the events.
// Beside it in the same run, the bare reader of the same answer: libcurl with
// a write callback that cuts lines and parses each payload with Boost.JSON.

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agents/endpoint_turn.h"
#include "bench_report.h"
#include "util/rt/runtime.h"

namespace {

// One text event per delta. With the tool call and the done marker, a whole answer makes 20002
// events.
constexpr int kDeltas = 20000;

// Short text deltas, one tool call whose arguments arrive in pieces, then the
// done marker; `events` is what the adapter makes of it.
std::string answer_body(std::size_t& events) {
  std::string body;
  events = 0;
  for (int i = 0; i < kDeltas; ++i) {
    body += fmt::format(
        "data: {{\"id\":\"chatcmpl-9\",\"object\":\"chat.completion.chunk\",\"created\":1766000000,"
        "\"model\":\"grok-4.3\",\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"part {} of "
        "the answer, the sprite loader caches by path. \"}},\"finish_reason\":null}}]}}\n\n",
        i);
    ++events;
  }
  body +=
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\","
      "\"type\":\"function\",\"function\":{\"name\":\"Edit\",\"arguments\":\"\"}}]}}]}\n\n";
  // The pieces join to {"file_path":"src/loader.ts","replace_all":false}. Their quotes carry an
  // extra backslash because the arguments travel as a string inside the JSON payload.
  for (const char* part :
       {"{\\\"file_path\\\":", "\\\"src/loader.ts\\\",", "\\\"replace_all\\\":false}"}) {
    body += fmt::format(
        "data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"tool_calls\":[{{\"index\":0,\"function\":"
        "{{\"arguments\":\"{}\"}}}}]}}}}]}}\n\n",
        part);
  }
  // Counted once, after the loop: the opening payload and the three argument pieces form a single
  // call.
  ++events;
  body += "data: [DONE]\n\n";
  // The done marker counts too, matching the final ResultEvent that read_ours includes in its
  // total.
  ++events;
  return body;
}

// A socket may take only part of a large body, so this writes on from where the last call stopped.
// Returns false once a write fails or makes no progress.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Answers every request on 127.0.0.1 with the same stream, then closes.
class StreamServer {
 public:
  explicit StreamServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // reads back which port it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket is listening and the port is known. A client may connect as
    // soon as the constructor returns, even if the thread hasn't reached accept yet.
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamServer() {
    // Set before the shutdown, which wakes a thread blocked in accept4. The loop then ends and the
    // join can return.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

 private:
  void serve() {
    // No length is sent, so closing the connection is what tells the client that the body is over.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    // Serves one connection at a time; later ones wait in the listen backlog.
    while (!stop_) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) break;
      std::string got;
      char chunk[8192];
      // Stays at the largest value until the header end is found, so the loop keeps reading. After
      // that it is the full request size: headers ending at offset 150 with a 50-byte body need
      // 150 + 4 + 50 = 204 bytes.
      std::size_t need = std::string::npos;
      while (got.size() < need) {
        const ssize_t n = ::read(conn, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
        const auto end = got.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          std::size_t length = 0;
          // 16 is the length of the header name with its colon and space, and stoul stops at the
          // carriage return. Without the header the body counts as empty.
          if (const auto at = got.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(got.substr(at + 16));
          need = end + 4 + length;
        }
      }
      write_all(conn, head);
      write_all(conn, body_);
      ::close(conn);
    }
  }

  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The bare reader: lines cut in the write callback, each payload parsed.
struct BareReader {
  // The unfinished line left after the last newline; libcurl may split the answer anywhere, even
  // inside a payload.
  std::string pending;
  std::size_t events = 0;

  // Static so that it can serve as a C callback; the reader itself arrives through
  // CURLOPT_WRITEDATA.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<BareReader*>(user);
    self->pending.append(data, size * count);
    std::size_t start = 0;
    for (std::size_t lf; (lf = self->pending.find('\n', start)) != std::string::npos;
         start = lf + 1) {
      // A view into pending, valid only until the erase after the loop.
      std::string_view line(self->pending.data() + start, lf - start);
      // Skips the blank lines that separate events.
      if (!line.starts_with("data: ")) continue;
      line.remove_prefix(6);
      // The marker isn't JSON, so it has to be counted before the parse.
      if (line == "[DONE]") {
        ++self->events;
        continue;
      }
      boost::system::error_code ec;
      auto value = boost::json::parse(line, ec);
      if (!ec && value.is_object()) ++self->events;
    }
    // Drops all finished lines in one go, rather than shifting the buffer once per line.
    self->pending.erase(0, start);
    // Any other number would make libcurl abort the transfer.
    return size * count;
  }
};

std::size_t read_bare(const std::string& url) {
  CURL* curl = curl_easy_init();
  BareReader reader;
  const std::string body = R"({"model":"grok-4.3","messages":[],"stream":true})";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Setting this makes the request a POST. libcurl keeps the pointer without copying the text, so
  // body must live until the transfer is done.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, BareReader::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reader.events;
}

// Our turn: the request, the stream task and the reader of its events.
qb::rt::Task<std::size_t> read_ours(std::string base_url) {
  qb::agents::EndpointTurnInputs inputs{.provider_id = "bench",
                                        .model = "grok-4.3",
                                        .base_url = std::move(base_url),
                                        .key = std::nullopt,
                                        .headers = {},
                                        .prompt = "hi"};
  auto launch = co_await qb::agents::start_endpoint_turn(std::move(inputs));
  // Zero events can't match the expected count, so a failed launch ends the benchmark as an
  // incomplete read.
  if (!launch) co_return 0;
  std::size_t events = 0;
  while (auto event = co_await launch->event_stream->next()) {
    // The session's opening event has no counterpart in the body, so answer_body doesn't count it.
    if (std::holds_alternative<qb::events::SessionStart>(*event)) continue;
    ++events;
    // The result is counted and then ends the reading, without waiting for the stream to close.
    if (std::holds_alternative<qb::events::ResultEvent>(*event)) break;
  }
  co_return events;
}

}  // namespace

int main(int argc, char** argv) {
  qb::bench::Bench bench(argc, argv,
                         "openai_compat_bench: a streamed chat-completions answer end to end "
                         "through the adapter, beside a bare libcurl + Boost.JSON reader");
  // Runs before the server and the runtime start their threads, since global setup isn't
  // thread-safe in every libcurl build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::size_t expected = 0;
  // answer_body fills in expected while it builds the argument, so the count is ready before
  // either side runs.
  StreamServer server(answer_body(expected));
  qb::rt::Runtime runtime(qb::rt::Runtime::Options{.io_threads = 4});
  const std::string url = server.base_url() + "/chat/completions";

  // Once false it stays false, so one short read in any round discards the whole result.
  bool counted = true;
  // The adapter is given the base URL, while the bare side gets the full path. Both return a rate,
  // so higher is better and the goal below is a lower bound.
  auto ours = [&] {
    std::size_t events = 0;
    const double took =
        qb::bench::seconds_of([&] { events = qb::rt::block_on(read_ours(server.base_url())); });
    if (events != expected) counted = false;
    return static_cast<double>(events) / took;
  };
  auto bare = [&] {
    std::size_t events = 0;
    const double took = qb::bench::seconds_of([&] { events = read_bare(url); });
    // The bare reader counts every payload; the adapter makes one event of
    // the tool call's four.
    if (events != expected + 3) counted = false;
    // Divides the same 20002 events by the time, not the 20005 payloads it counted, so the ratio
    // of the two rates depends on time alone.
    return static_cast<double>(expected) / took;
  };
  const auto pairs = qb::bench::paired_rounds(bench.rounds(), ours, bare);
  // Checked before the verdict, so a partial read prints no figure and exits with 2.
  if (!counted) {
    std::fprintf(stderr, "a side did not read the whole answer\n");
    return 2;
  }
  bench.ratio("OpenAI-compatible stream end to end", "events/s", pairs,
              qb::bench::Goal::at_least(0.5), {"adapter", "bare libcurl + Boost.JSON"});
  return bench.finish();
}
