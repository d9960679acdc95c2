/*
 * Sorts the lines a client sends before initialize into those passed on, those refused at once and
 * those dropped. read_pre_init cuts the input with a LineReader, asks screen_line about each line,
 * and writes the line to the pipe or its refusal to the shared LineWriter. Once an initialize has
 * gone through, screening ends for the rest of the input. McpService calls screen_line on its own
 * input too, until it is initialised.
 */
#include "core/mcp/pre_init.h"

#include <unistd.h>

#include <boost/json/value.hpp>

#include <cerrno>

#include "util/json/json.h"

namespace qb::mcp {

namespace {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Goes by the shape of lead and continuation bytes. A byte that starts no whole sequence becomes
  // U+FFFD and the next is tried afresh: the bytes a, E2, 82, b give a, two replacement characters
  // and b.
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t len = c < 0x80             ? 1
                            : (c & 0xE0) == 0xC0 ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 0;
    bool valid = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (valid) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Text that does not parse is forwarded, so that the service behind answers it with a parse error;
// JSON that is no object or has no method name is dropped. The id in a refusal is spelt as in the
// message.
Screened screen_line(std::string_view line) {
  using Action = Screened::Action;
  const std::string text = lossy_utf8(line);
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {Action::Drop, {}};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  const std::string_view message = std::string_view(text).substr(first, last - first + 1);
  auto parsed = json::parse(message);
  if (!parsed) return {Action::Forward, {}};
  if (!parsed->is_object()) return {Action::Drop, {}};
  const auto& object = parsed->get_object();
  const auto* method = object.if_contains("method");
  if (method == nullptr || !method->is_string()) return {Action::Drop, {}};
  const std::string_view name = method->get_string();
  if (name == "initialize") return {Action::ForwardInitialize, {}};
  if (name == "ping") return {Action::Forward, {}};
  const auto* id = object.if_contains("id");
  if (id == nullptr || id->is_null()) return {Action::Drop, {}};
  return {Action::Refuse,
          error_line(RpcId(*id, message), -32601, "Method not found: " + std::string(name))};
}

void read_pre_init(int in_fd, int pipe_fd, std::shared_ptr<LineWriter> out, std::size_t max_line) {
  bool initialize_seen = false;
  bool ok = true;
  LineReader reader(max_line);
  const LineReader::Sink screen = [&](LineReader::Line line) {
    // feed cannot be stopped, so after a failed write the lines left in the buffer are passed over
    // here.
    if (!ok) return;
    if (line.too_long) {
      ok = out->write_line(too_long_line(max_line));
      return;
    }
    if (initialize_seen) {
      ok = write_all(pipe_fd, line.text);
      return;
    }
    const Screened screened = screen_line(line.text);
    switch (screened.action) {
      case Screened::Action::ForwardInitialize:
        initialize_seen = true;
        ok = write_all(pipe_fd, line.text);
        break;
      case Screened::Action::Forward:
        ok = write_all(pipe_fd, line.text);
        break;
      case Screened::Action::Refuse:
        ok = out->write_line(screened.refusal);
        break;
      case Screened::Action::Drop:
        break;
    }
  };
  char buffer[8192];
  while (ok) {
    const ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view bytes(buffer, static_cast<std::size_t>(n));
    // Once initialize has passed and no line is half read, bytes pass as
    // they come: the service reads them line by line itself.
    if (initialize_seen && !reader.mid_line()) {
      // From here on the reader is fed nothing more, so mid_line stays false and the finish below
      // has no line to report.
      ok = write_all(pipe_fd, bytes);
      continue;
    }
    reader.feed(bytes, screen);
  }
  if (ok) reader.finish(screen);
  ::close(pipe_fd);
}

}  // namespace qb::mcp
