/*
 * Serves the files of one folder over loopback HTTP. start_static_site_server resolves the folder,
 * binds a port and spawns an accept loop, which gives each connection a detached task of its own.
 * That task reads once, lets judge_request turn the bytes into a status and a file, reads the file
 * on a blocking thread and writes the answer. The handle and the accept loop share one State;
 * stopping cancels the loop and closes the acceptor on its strand, while connection tasks hold
 * only the root and the port and so run on.
 */
#include "play/dev_server/static_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <fstream>
#include <iterator>
#include <vector>

#include "util/net/loopback.h"
#include "util/process/line_reader.h"
#include "util/rt/runtime.h"
#include "util/rt/sleep.h"
#include "util/rt/task_group.h"
#include "util/text.h"
#include "util/uuid.h"

namespace qb::play {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kRequestBytes = 8192;
// A connection that sends nothing for this long is closed: an idle peer must
// not hold a task and a descriptor for ever.
constexpr auto kIdleLimit = std::chrono::seconds(15);

std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The strand is declared before the acceptor because the acceptor is built from it. The id, port
// and root are set before the accept loop starts and not changed afterwards, so connection tasks
// can be handed them without a lock.
struct StaticServerHandle::State {
  State() : strand(rt::Runtime::current().new_strand()), acceptor(strand) {}
  std::string server_id;
  std::uint16_t port = 0;
  std::shared_ptr<const fs::path> root;
  rt::Strand strand;
  tcp::acceptor acceptor;
  rt::TaskGroup accept_task;
};

std::string_view static_content_type(const fs::path& file) {
  const std::string ext = ascii_lower_copy(file.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

// Decodes in one pass, so the output is not decoded again: "/a%20b+c?x=1" gives "/a b c", and
// "%252e" gives "%2e". For "%41" the digits make 4 * 16 + 1 = 65, the letter A.
std::string decode_static_target(std::string_view target) {
  target = target.substr(0, target.find('?'));
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 &&
        hex(target[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2])));
      i += 2;
    } else if (c == '+') {
      bytes.push_back(' ');
    } else {
      bytes.push_back(c);
    }
  }
  // Repaired after decoding, because escapes can spell bytes that are not valid UTF-8 even when
  // the target itself was plain ASCII.
  return process::repair_utf8(bytes);
}

// Expects one path component, not a whole path. The tests go by prefix and suffix, so ".env.local"
// and "id_rsa.pub" match as well as the bare names.
bool private_project_name(std::string_view name) {
  const std::string lower = ascii_lower_copy(name);
  if (lower == ".git" || lower == ".quillbark" || lower == ".npmrc" || lower == ".netrc" ||
      lower == ".ssh" || lower.starts_with(".env"))
    return true;
  // Private keys and key stores, by the names and extensions they come with.
  if (lower.starts_with("id_rsa") || lower.starts_with("id_ed25519") ||
      lower.starts_with("id_ecdsa") || lower.starts_with("id_dsa"))
    return true;
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore"})
    if (lower.ends_with(ext)) return true;
  return false;
}

namespace {

struct Answer {
  int code = 200;
  std::string_view reason;
  fs::path file;
};

// The host part must name loopback and the port must be this server's.
bool loopback_host(std::string_view host, std::uint16_t port) {
  // For port 4100 the suffix is ":4100": "LocalHost:4100" passes, while "localhost" without a port
  // and "localhost:14100" do not, since the colon is part of the suffix.
  const std::string lower = ascii_lower_copy(trim_white_space(host));
  const std::string suffix = ":" + std::to_string(port);
  if (!lower.ends_with(suffix)) return false;
  const std::string_view name = std::string_view(lower).substr(0, lower.size() - suffix.size());
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// The Host header's value among the header lines that were read, if any.
std::optional<std::string_view> host_header(std::string_view request) {
  // Starting at the first line feed skips the request line. The result is a view into `request`,
  // so the caller must keep that text alive while using it.
  std::size_t line_start = request.find('\n');
  while (line_start != std::string_view::npos) {
    ++line_start;
    const std::size_t end = request.find('\n', line_start);
    std::string_view line = request.substr(line_start, end == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : end - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An empty line ends the headers; stopping here keeps a body line that looks like a Host
    // header from being taken for one.
    if (line.empty()) return std::nullopt;
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos &&
                                                 ascii_lower_copy(line.substr(0, colon)) == "host")
      return line.substr(colon + 1);
    line_start = end;
  }
  return std::nullopt;
}

// Compares whole components, so /srv/site2 does not count as lying in /srv/site, which a plain
// text prefix test would accept. The root itself counts as inside.
bool inside_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Checks run from cheap to costly: method, Host, the names in the target, and last the file
// system. A 200 always carries a resolved path to something other than a directory; the other
// answers carry no file.
Answer judge_request(std::string_view request, const fs::path& root, std::uint16_t port) {
  // The pieces and the host value below are views into this repaired copy, which therefore has to
  // live until the end of the function.
  const std::string text = process::repair_utf8(request);
  std::string_view first = text;
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < first.size();) {
    while (i < first.size() && (first[i] == ' ' || first[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < first.size() && first[i] != ' ' && first[i] != '\t') ++i;
    if (i > start) pieces.push_back(first.substr(start, i - start));
  }
  if (pieces.empty() || pieces[0] != "GET") return {405, "Method Not Allowed", {}};
  const auto host = host_header(text);
  if (!host || !loopback_host(*host, port)) return {421, "Misdirected Request", {}};
  // A request line with no target is treated as "/", which leads to the root's index.html.
  const std::string decoded = decode_static_target(pieces.size() > 1 ? pieces[1] : "/");
  std::string_view rest = decoded;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  fs::path joined = root;
  for (const fs::path& part : fs::path(rest)) {
    if (part.empty() || part == ".") continue;
    // Refused by name before the disk is touched. A ".." is rejected even where it would stay
    // inside the folder, as in "a/../b".
    if (part == ".." || part.has_root_name() || part.has_root_directory() ||
        private_project_name(part.string()))
      return {404, "Not Found", {}};
    joined /= part;
  }
  std::error_code ec;
  // A folder is answered with its index page: "/docs" becomes docs/index.html when docs is a
  // directory.
  if (fs::is_directory(joined, ec)) joined /= "index.html";
  // Resolving links before the containment test is what catches a link that points out of the
  // folder. It also fails for a missing file, which gives 404.
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec || !inside_root(canonical, root) || fs::is_directory(canonical, ec))
    return {404, "Not Found", {}};
  // A link inside the folder may still name a private file of it.
  for (const fs::path& part : canonical.lexically_relative(root))
    if (private_project_name(part.string())) return {404, "Not Found", {}};
  return {200, "OK", canonical};
}

// An empty file yields an empty string, not nullopt, so it is served as 200 with length 0; a file
// that cannot be opened yields nullopt and becomes 404.
std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// One accepted connection and its request buffer, shared by the steps that
// read and answer it.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::array<char, kRequestBytes> buffer{};
};

std::string status_only(int code, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Holds its own share of the connection, so the buffer stays valid for as long as this read
// exists, even if the handler returns first on the timeout. The request is judged on this single
// read of at most 8192 bytes.
rt::Task<std::size_t> read_request(std::shared_ptr<Connection> conn) {
  boost::system::error_code ec;
  const std::size_t n = co_await conn->socket.async_read_some(
      asio::buffer(conn->buffer), asio::redirect_error(asio::use_awaitable, ec));
  // A read error and a peer that closed both come out as 0, which the handler treats as nothing to
  // answer.
  co_return ec ? 0 : n;
}

rt::Task<void> handle_static_request(tcp::socket socket, std::shared_ptr<const fs::path> root,
                                     std::uint16_t port) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  auto read = read_request(conn);
  const auto got = co_await rt::with_timeout(std::move(read), kIdleLimit);
  // On a timeout or an empty read no status is sent; letting go of the connection closes the
  // socket.
  if (!got || *got == 0) co_return;
  const Answer answer = judge_request(std::string_view(conn->buffer.data(), *got), *root, port);
  boost::system::error_code ec;
  if (answer.code != 200) {
    const std::string head = status_only(answer.code, answer.reason);
    co_await asio::async_write(conn->socket, asio::buffer(head),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  auto job = [file = answer.file] { return read_whole(file); };
  const auto loaded = co_await rt::run_blocking(std::move(job));
  // Two layers can be empty: the outer one when the blocking job gave no result, the inner one
  // when the file could not be read, for example because it was removed after being judged.
  if (!loaded || !*loaded) {
    const std::string head = status_only(404, "Not Found");
    co_await asio::async_write(conn->socket, asio::buffer(head),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  const std::string& body = **loaded;
  // The length comes from the bytes already in memory, so it matches the body even if the file
  // changes on disk meanwhile.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " +
                           std::string(static_content_type(answer.file)) +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(conn->socket, asio::buffer(head),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await asio::async_write(conn->socket, asio::buffer(body),
                             asio::redirect_error(asio::use_awaitable, ec));
}

rt::Task<void> serve_static_site(std::shared_ptr<StaticServerHandle::State> state) {
  net::AcceptBackoff backoff;
  for (;;) {
    boost::system::error_code ec;
    // A new strand per connection lets connections proceed independently of each other and of the
    // accept loop.
    rt::Strand strand = rt::Runtime::current().new_strand();
    tcp::socket socket(strand);
    co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Either condition means the server was stopped. Other errors do not end the loop: it waits as
    // long as the backoff asks, or retries at once when the pause is zero.
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) {
      if (const auto pause = backoff.pause(ec); pause.count() > 0) co_await rt::sleep_for(pause);
      continue;
    }
    // Connections are not the server's to cancel: each finishes its answer.
    rt::spawn_detached("static site connection", std::move(strand),
                       handle_static_request(std::move(socket), state->root, state->port));
  }
}

}  // namespace

StaticServerHandle::StaticServerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

StaticServerHandle& StaticServerHandle::operator=(StaticServerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

StaticServerHandle::~StaticServerHandle() { stop(); }

const std::string& StaticServerHandle::server_id() const { return state_->server_id; }

// Safe to repeat: a handle that was stopped or moved from has no state and returns at once, which
// is why the destructor can call it unconditionally.
void StaticServerHandle::stop() {
  if (!state_) return;
  state_->accept_task.cancel();
  // The closure owns a share of the state, so the acceptor outlives this handle until the close
  // has run. It is posted because the accept loop uses the acceptor on that strand, and an Asio
  // socket object must not be used from two threads at once.
  auto close = [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  };
  asio::post(state_->strand, std::move(close));
  state_.reset();
}

Result<StartedStaticServer> start_static_site_server(const fs::path& project) {
  auto state = std::make_shared<StaticServerHandle::State>();
  state->server_id = "static-" + new_uuid_v4();
  std::error_code ec;
  // The containment test compares canonical paths with this root, so the root must be resolved
  // too; a project reached through a link would otherwise fail for every file.
  const fs::path root = fs::canonical(project, ec);
  if (ec) return fail(ErrorKind::NotFound, "project root does not exist");
  if (!fs::is_directory(root, ec)) return fail(ErrorKind::InvalidInput, "project root is not a directory");
  state->root = std::make_shared<const fs::path>(root);
  auto port = net::listen_on_loopback(state->acceptor);
  if (!port)
    return fail(ErrorKind::Io, "StaticDevAdapter: failed to bind 127.0.0.1: " + port.error().message());
  // Set before the loop is spawned, since each request's Host is checked against this port.
  state->port = *port;
  state->accept_task.spawn("static site server", state->strand, serve_static_site(state));
  return StartedStaticServer{StaticServerHandle(state), *port};
}

}  // namespace qb::play
