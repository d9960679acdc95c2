#include "util/json/parse.h"
#include "util/json/parse_in.h"

#include "util/text.h"

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

namespace qb::json {

namespace bj = boost::json;

TextPosition position_of(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  TextPosition pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = consumed - line_start;
  return pos;
}

std::string with_position(std::string_view message, TextPosition pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace {

// Builds the value like Boost's own parser does, and also notes repeated
// member names with the path of their object when asked to: a caller that
// wants only the value pays for no copy of any key.
class Handler {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  Handler(bool track_keys, bool reject_duplicates, bj::storage_ptr storage)
      : stack_(bj::storage_ptr(), scratch_, sizeof scratch_),
        track_keys_(track_keys || reject_duplicates),
        reject_duplicates_(reject_duplicates) {
    stack_.reset(std::move(storage));
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    open(true);
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    stack_.push_object(n);
    close();
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    open(false);
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack_.push_array(n);
    close();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    if (track_keys_) key_part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    last_ = Last::Key;
    if (!track_keys_) {
      stack_.push_key(s);
      return true;
    }
    stack_.push_chars(s);
    key_part_.append(s.data(), s.size());
    // The key's characters are already on the stack; an empty view with a
    // real address, as the stack copies from it even when there is nothing.
    stack_.push_key(bj::string_view("", 0));
    bool ok = note_key(std::move(key_part_));
    key_part_.clear();
    if (!ok) {
      ec = bj::error::syntax;
      duplicate_failed_ = true;
    }
    return ok;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_string(s);
    after_value();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    stack_.push_int64(i);
    after_value();
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    stack_.push_uint64(u);
    after_value();
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code& ec) {
    // A number too large for a double would be read as infinity.
    if (!std::isfinite(d)) {
      ec = bj::error::exponent_overflow;
      number_out_of_range_ = true;
      return false;
    }
    stack_.push_double(d);
    after_value();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack_.push_bool(b);
    after_value();
    return true;
  }
  bool on_null(bj::error_code&) {
    stack_.push_null();
    after_value();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  Value release() { return stack_.release(); }
  std::vector<Duplicate> take_duplicates() { return std::move(duplicates_); }
  bool duplicate_failed() const { return duplicate_failed_; }
  // The reader stood just past the number it refused.
  bool number_out_of_range() const { return number_out_of_range_; }
  const std::string& failed_key() const { return failed_key_; }
  const Path& failed_path() const { return failed_path_; }
  // What the reader last took in: the start of a container, a member name,
  // or a whole value.
  enum class Last { Nothing, Open, Key, Value };
  Last last() const { return last_; }
  bool in_object() const { return depth_ > 0 && levels_[depth_ - 1].is_object; }
  bool in_array() const { return depth_ > 0 && !levels_[depth_ - 1].is_object; }

 private:
  // Small objects are checked by a scan; large ones get a set.
  static constexpr std::size_t kScanLimit = 16;

  struct Level {
    bool is_object = false;
    std::size_t count = 0;
  };
  // The names met so far in an open object, kept only when tracking keys.
  struct KeyLevel {
    std::vector<std::string> keys;
    std::unique_ptr<std::unordered_set<std::string>> set;
  };

  void open(bool is_object) {
    if (levels_.size() == depth_) levels_.emplace_back();
    Level& level = levels_[depth_++];
    level.is_object = is_object;
    level.count = 0;
    if (track_keys_) {
      if (key_levels_.size() < depth_) key_levels_.resize(depth_);
      KeyLevel& names = key_levels_[depth_ - 1];
      names.keys.clear();
      names.set.reset();
    }
    last_ = Last::Open;
  }
  void close() {
    --depth_;
    after_value();
  }
  void after_value() {
    if (depth_ > 0) ++levels_[depth_ - 1].count;
    last_ = Last::Value;
  }

  bool note_key(std::string key) {
    KeyLevel& level = key_levels_[depth_ - 1];
    bool seen = false;
    if (level.set) {
      seen = !level.set->insert(key).second;
    } else {
      seen = std::find(level.keys.begin(), level.keys.end(), key) != level.keys.end();
      if (!seen && level.keys.size() >= kScanLimit) {
        level.set =
            std::make_unique<std::unordered_set<std::string>>(level.keys.begin(), level.keys.end());
        level.set->insert(key);
      }
    }
    if (seen) {
      if (reject_duplicates_) {
        failed_key_ = key;
        return false;
      }
      Duplicate dup{path_to(depth_ - 1), key};
      bool known = std::any_of(duplicates_.begin(), duplicates_.end(), [&](const Duplicate& d) {
        return d.key == dup.key && d.object_path == dup.object_path;
      });
      if (!known) duplicates_.push_back(std::move(dup));
    }
    level.keys.push_back(std::move(key));
    return true;
  }

  // The path of the container at `level`, from the keys and counts above it.
  Path path_to(std::size_t level) const {
    Path path;
    for (std::size_t i = 0; i < level; ++i) {
      const Level& l = levels_[i];
      if (l.is_object)
        path.emplace_back(key_levels_[i].keys.back());
      else
        path.emplace_back(l.count);
    }
    return path;
  }

  // The value's pieces are gathered here before they are built, as Boost's
  // own parse does: most documents need no allocation for it.
  unsigned char scratch_[BOOST_JSON_STACK_BUFFER_SIZE];
  bj::value_stack stack_;
  bool track_keys_;
  bool reject_duplicates_;
  // Most documents nest only a few levels: no allocation for those.
  boost::container::small_vector<Level, 16> levels_;
  std::vector<KeyLevel> key_levels_;
  std::size_t depth_ = 0;
  std::string key_part_;
  std::vector<Duplicate> duplicates_;
  bool duplicate_failed_ = false;
  bool number_out_of_range_ = false;
  std::string failed_key_;
  Path failed_path_;
  Last last_ = Last::Nothing;
};

std::size_t previous_non_space(std::string_view text, std::size_t index) {
  while (index > 0) {
    char c = text[--index];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return index;
  }
  return std::string_view::npos;
}

// Whether the byte at `at` lies inside a string (a member name or a value).
bool inside_string(std::string_view text, std::size_t at) {
  bool inside = false;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (!inside) {
      inside = text[i] == '"';
    } else if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      inside = false;
    }
  }
  return inside;
}

// Boost reports most malformed input as one "syntax" code; the reader's own
// wording comes from what it had just read and the byte it stopped at.
std::string describe(const bj::error_code& ec, std::string_view text, std::size_t at,
                     const Handler& h) {
  using E = bj::error;
  if (ec == E::incomplete) return "EOF while parsing a value";
  if (ec == E::extra_data) return "trailing characters";
  if (ec == E::too_deep) return "recursion limit exceeded";
  if (ec == E::expected_hex_digit || ec == E::expected_utf16_escape) return "invalid escape";
  if (ec == E::illegal_leading_surrogate || ec == E::illegal_trailing_surrogate)
    return "lone leading surrogate in hex escape";
  if (ec == E::exponent_overflow) return "number out of range";
  if (ec != E::syntax || at >= text.size()) return ec.message();
  char c = text[at];
  unsigned char u = static_cast<unsigned char>(c);
  if (inside_string(text, at)) {
    if (u < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (u >= 0x80) return "invalid UTF-8 in a string";
    // A high surrogate escape must be followed by a low one.
    if (at >= 6 && text[at - 6] == '\\' && (text[at - 5] == 'u' || text[at - 5] == 'U')) {
      const std::string_view hex = text.substr(at - 4, 4);
      const bool high = (hex[0] == 'd' || hex[0] == 'D') &&
                        std::string_view("89abAB").find(hex[1]) != std::string_view::npos;
      if (high) return "lone leading surrogate in hex escape";
    }
    return "invalid escape";
  }
  std::size_t prev = previous_non_space(text, at);
  char before = prev == std::string_view::npos ? '\0' : text[prev];
  if ((c == ']' || c == '}') && before == ',') return "trailing comma";
  switch (h.last()) {
    case Handler::Last::Key:
      return c == ':' ? "expected value" : "expected `:`";
    case Handler::Last::Value:
      if (h.in_object()) return "expected `,` or `}`";
      if (h.in_array()) return "expected `,` or `]`";
      return "trailing characters";
    case Handler::Last::Open:
      if (h.in_object() && (before == '{' || before == ',')) return "key must be a string";
      break;
    case Handler::Last::Nothing:
      break;
  }
  if (c == '"' || c == '\\') return "invalid escape";
  if (u < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (u >= 0x80) return "invalid unicode code point";
  if (c == '-' || (c >= '0' && c <= '9')) return "invalid number";
  return "expected value";
}

}  // namespace

namespace {

Result<Document> read_document(std::string_view text, const ParseOptions& options,
                               bool track_keys, bj::storage_ptr storage = {}) {
  bj::parse_options po;
  po.max_depth = options.max_depth;
  bj::basic_parser<Handler> parser(po, track_keys, options.reject_duplicates, std::move(storage));
  bj::error_code ec;
  std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && consumed < text.size()) ec = bj::error::extra_data;
  if (ec) {
    Handler& h = parser.handler();
    std::string message;
    if (h.duplicate_failed()) {
      message = fmt::format("duplicate field `{}`", h.failed_key());
      // Everything before the repeat was read, so the key can be found again.
      consumed = locate(text, h.failed_path(), Spot::SecondKey, h.failed_key()).value_or(consumed);
    } else {
      message = describe(ec, text, consumed, h);
      // The reader has read the offending byte; at the end of input, all of it.
      if (ec != bj::error::incomplete && !h.number_out_of_range())
        consumed = std::min(consumed + 1, text.size());
    }
    return fail(ErrorKind::InvalidInput, with_position(message, position_of(text, consumed)));
  }
  Handler& h = parser.handler();
  return Document{h.release(), h.take_duplicates()};
}

}  // namespace

Result<Document> parse_document(std::string_view text, const ParseOptions& options) {
  return read_document(text, options, true);
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // Repeats are noted only to be handed back, and a value alone drops them.
  auto doc = read_document(text, options, false);
  if (!doc) return std::unexpected(std::move(doc).error());
  return std::move(doc->root);
}

Result<Value> parse_in(std::string_view text, bj::storage_ptr storage,
                       const ParseOptions& options) {
  auto doc = read_document(text, options, false, std::move(storage));
  if (!doc) return std::unexpected(std::move(doc).error());
  return std::move(doc->root);
}

namespace {

// Walks text already known to be valid JSON.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::size_t pos() const { return i_; }
  void seek(std::size_t i) { i_ = i; }
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void bump() { ++i_; }

  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }

  // At an opening quote; leaves the scanner after the closing quote.
  std::string string() {
    std::string out;
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      char e = t_[i_++];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && peek() == '\\') {
            i_ += 2;
            std::uint32_t low = hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          out.push_back(e);
      }
    }
    ++i_;
    return out;
  }

  void skip_value() {
    char c = peek();
    if (c == '"') {
      skip_string();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      do {
        char d = peek();
        if (d == '"') {
          skip_string();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++i_;
      } while (depth > 0 && i_ < t_.size());
    } else {
      while (i_ < t_.size()) {
        char d = t_[i_];
        if (d == ',' || d == ']' || d == '}' || d == ' ' || d == '\t' || d == '\n' || d == '\r')
          break;
        ++i_;
      }
    }
  }

 private:
  void skip_string() {
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    ++i_;
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4 && i_ < t_.size(); ++k) {
      char h = t_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
    }
    return v;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// Calls `on_member(key, key_end)` for each member, with the scanner at the
// member's value; stops early when it returns true. Leaves the scanner after
// the closing brace when it ran to the end.
template <class F>
bool for_each_member(Scanner& s, F&& on_member) {
  s.bump();
  s.space();
  if (s.peek() == '}') {
    s.bump();
    return false;
  }
  while (true) {
    std::string key = s.string();
    std::size_t key_end = s.pos();
    s.space();
    s.bump();
    s.space();
    if (on_member(key, key_end)) return true;
    s.skip_value();
    s.space();
    char c = s.peek();
    s.bump();
    if (c != ',') return false;
    s.space();
  }
}

}  // namespace

std::optional<std::size_t> locate(std::string_view text, std::span<const PathSegment> path,
                                  Spot spot, std::string_view key) {
  Scanner s(text);
  s.space();
  for (const PathSegment& seg : path) {
    if (const auto* name = std::get_if<std::string>(&seg)) {
      if (s.peek() != '{') return std::nullopt;
      std::optional<std::size_t> found;
      for_each_member(s, [&](const std::string& k, std::size_t) {
        if (k == *name) found = s.pos();
        return false;
      });
      if (!found) return std::nullopt;
      s.seek(*found);
    } else {
      if (s.peek() != '[') return std::nullopt;
      std::size_t want = std::get<std::size_t>(seg);
      s.bump();
      s.space();
      for (std::size_t i = 0; i < want; ++i) {
        if (s.peek() == ']') return std::nullopt;
        s.skip_value();
        s.space();
        if (s.peek() != ',') return std::nullopt;
        s.bump();
        s.space();
      }
      if (s.peek() == ']') return std::nullopt;
    }
  }
  switch (spot) {
    case Spot::Value: {
      char c = s.peek();
      if (c == '{' || c == '[') return s.pos() + 1;
      s.skip_value();
      return s.pos();
    }
    case Spot::ValueEnd:
      s.skip_value();
      return s.pos();
    case Spot::ObjectEnd:
      if (s.peek() != '{') return std::nullopt;
      s.skip_value();
      return s.pos();
    case Spot::FirstKey:
    case Spot::SecondKey: {
      if (s.peek() != '{') return std::nullopt;
      int wanted = spot == Spot::FirstKey ? 1 : 2;
      int seen = 0;
      std::optional<std::size_t> at;
      for_each_member(s, [&](const std::string& k, std::size_t key_end) {
        if (k == key && ++seen == wanted) {
          at = key_end;
          return true;
        }
        return false;
      });
      return at;
    }
  }
  return std::nullopt;
}

}  // namespace qb::json
