/*
 * Reads JSON text in one forward pass: the cursor `i_` moves over the text `t_` and nothing is
 * tokenised ahead. Callers pull what they need: typed reads for scalars, `begin_object` or
 * `begin_array` followed by `next_key` or `next_element` until these return 0, and `read_value` or
 * `skip_value` for whole values. After each key or element announced with 1, the caller must
 * consume exactly one value before asking for the next. Failures return false or -1 and leave a
 * message in `error_`, where the first one stays. The `detail` functions build record and variant
 * decoding on these steps, calling back for each value.
 */
#include "util/json/reader.h"

#include "util/text.h"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "util/debug_quote.h"
#include "util/json/parse.h"
#include "util/json/write.h"

namespace qb::json {

namespace {

// Shared by every place where the text ends too early, also inside a string or between members,
// not just where a value is due.
constexpr std::string_view kEof = "EOF while parsing a value";

// Only the four whitespace bytes JSON allows; `std::isspace` would also accept vertical tab and
// form feed.
bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for a byte that is not a hex digit, which callers test before using the result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence starting at `p` (a byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // The ranges of the second byte do the strict work: after E0 it starts at A0 and after F0 at 90,
  // which bars overlong forms; after ED it stops at 9F, which bars surrogates; after F4 it stops
  // at 8F, which caps values at U+10FFFF. C0 and C1 could only begin overlong forms, so the first
  // range starts at C2.
  unsigned char c = p[0];
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + k < end && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Skips the bytes a string holds as they are (printable ASCII other than the
// quotation mark and the backslash), eight at a time while it can.
const unsigned char* plain_run(const unsigned char* p, const unsigned char* end) {
  // Multiplying `kOnes` by a byte value copies that byte into all eight lanes, so one subtraction
  // or xor works on eight characters at once.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The xor turns a matching byte into zero, and `(x - 1) & ~x` then sets the high bit of a zero
    // byte.
    std::uint64_t quote = w ^ (kOnes * '"');
    std::uint64_t backslash = w ^ (kOnes * '\\');
    // The last two terms catch bytes below 0x20, which borrow when 0x20 is subtracted, and bytes
    // from 0x80 up, whose high bit is already set. A borrow can flag a neighbouring lane wrongly,
    // but only when a lower lane is a real hit, so the mask is good for asking whether a special
    // byte exists and not where. The byte loop below finds the place.
    std::uint64_t special =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w;
    if (special & kHigh) break;
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80) ++p;
  return p;
}

// Builds the tail of an unknown variant message: with one name "expected `a`", with two "expected
// one of `a`, `b`".
std::string one_of(std::span<const std::string_view> allowed) {
  if (allowed.empty()) return "there are no variants";
  if (allowed.size() == 1) return fmt::format("expected `{}`", allowed[0]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", allowed[i]);
  }
  return out;
}

// Returns `names.size()` when the key is absent. The index matters beyond the lookup: it is what
// callbacks receive and the bit number in the `seen` and `required` masks.
std::size_t find_name(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return names.size();
}

}  // namespace

// `pos` is a count of bytes read, not an index, so callers pass `i_ + 1` to include the offending
// byte. A later failure does not replace the first message, which lets callers unwind through
// several failing calls without hiding the cause. The constant false lets them write `return
// fail_at(...)`.
bool Reader::fail_at(std::string_view message, std::size_t pos) {
  if (error_.empty()) error_ = with_position(message, position_of(t_, pos));
  return false;
}

char Reader::skip_ws() {
  while (i_ < t_.size() && is_ws(t_[i_])) ++i_;
  return i_ < t_.size() ? t_[i_] : '\0';
}

// Meant for after the outermost value, since the value readers stop at the end of their value and
// do not look at what follows.
bool Reader::finish() {
  if (peek() != '\0') return fail_at("trailing characters", i_ + 1);
  return true;
}

// The bracket is consumed before the depth check, so it counts as read when the limit is exceeded.
// This check also bounds the recursion of `skip_value` and `read_value_at`.
bool Reader::open_container() {
  ++i_;
  if (open_ >= max_open_) return fail("recursion limit exceeded");
  ++open_;
  // One flag serves all nesting levels: the first `next_key` or `next_element` call in a container
  // clears it, so it is already false when an inner container closes and the outer one goes on.
  first_member_ = true;
  return true;
}

bool Reader::begin_object() {
  if (peek() != '{') return invalid_type("a map");
  return open_container();
}

bool Reader::begin_array() {
  if (peek() != '[') return invalid_type("a sequence");
  return open_container();
}

// Returns 1 with the cursor just past the colon, 0 once the closing brace is consumed, and -1 on
// failure. `key` may point into `scratch`, so it holds only until `scratch` is changed or
// destroyed.
int Reader::next_key(std::string_view& key, std::string& scratch) {
  char c = peek();
  if (first_member_) {
    first_member_ = false;
    if (c == '}') {
      ++i_;
      close_container();
      return 0;
    }
  } else {
    if (c == '}') {
      ++i_;
      close_container();
      return 0;
    }
    if (c == '\0') return fail(kEof), -1;
    if (c != ',') return fail_at("expected `,` or `}`", i_ + 1), -1;
    ++i_;
    c = peek();
    // A comma must be followed by another member, so `{"a":1,}` is refused here, while `{}` is
    // accepted by the first-member branch above.
    if (c == '}') return fail_at("trailing comma", i_ + 1), -1;
  }
  if (c == '\0') return fail(kEof), -1;
  if (c != '"') return fail_at("key must be a string", i_ + 1), -1;
  if (!read_string(key, scratch)) return -1;
  // Kept because the cursor moves on past the colon, while errors about the key itself are
  // reported at its closing quote.
  key_end_ = i_;
  c = peek();
  if (c == '\0') return fail(kEof), -1;
  if (c != ':') return fail_at("expected `:`", i_ + 1), -1;
  ++i_;
  return 1;
}

// Same protocol as `next_key`, but on 1 the element has not been touched: the cursor stands on its
// first byte. In `[,1]` the comma is therefore left for the value reader to refuse.
int Reader::next_element() {
  char c = peek();
  if (first_member_) {
    first_member_ = false;
    if (c == ']') {
      ++i_;
      close_container();
      return 0;
    }
  } else {
    if (c == ']') {
      ++i_;
      close_container();
      return 0;
    }
    if (c == '\0') return fail(kEof), -1;
    if (c != ',') return fail_at("expected `,` or `]`", i_ + 1), -1;
    ++i_;
    c = peek();
    if (c == ']') return fail_at("trailing comma", i_ + 1), -1;
  }
  if (c == '\0') return fail(kEof), -1;
  return 1;
}

bool Reader::read_string(std::string_view& out, std::string& scratch) {
  if (peek() != '"') return invalid_type("a string");
  ++i_;
  return string_body(out, scratch);
}

// Expects the opening quote to be consumed already. Without escapes `out` is a view into the text
// itself and nothing is copied; with escapes it is a view of `scratch`, which must then outlive
// it. For `ab\ncd`, "ab" is copied at the backslash, a newline is pushed, `start` moves to the
// "c", and "cd" is appended at the closing quote.
bool Reader::string_body(std::string_view& out, std::string& scratch) {
  const auto* base = reinterpret_cast<const unsigned char*>(t_.data());
  const auto* end = base + t_.size();
  const auto* p = base + i_;
  const auto* start = p;
  bool escaped = false;
  for (;;) {
    p = plain_run(p, end);
    if (p == end) {
      i_ = t_.size();
      return fail(kEof);
    }
    unsigned char c = *p;
    if (c == '"') break;
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(p, end);
      if (n == 0)
        return fail_at("invalid unicode code point", static_cast<std::size_t>(p - base) + 1);
      // `start` stays put, so a multibyte sequence remains part of the pending run and is copied
      // with it, or viewed in place.
      p += n;
      continue;
    }
    if (c < 0x20) {
      return fail_at("control character (\\u0000-\\u001F) found while parsing a string",
                     static_cast<std::size_t>(p - base) + 1);
    }
    // A backslash: from here the text is built in `scratch`.
    if (!escaped) {
      // Assigning rather than appending drops what an earlier string left, as callers reuse one
      // `scratch` for all keys of an object.
      scratch.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
      escaped = true;
    } else {
      scratch.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    }
    if (p + 1 >= end) {
      i_ = t_.size();
      return fail(kEof);
    }
    char e = static_cast<char>(p[1]);
    p += 2;
    switch (e) {
      case '"':
        scratch.push_back('"');
        break;
      case '\\':
        scratch.push_back('\\');
        break;
      case '/':
        scratch.push_back('/');
        break;
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        // Moves `p` only when all four digits are good, so on failure the error position is still
        // that of the first digit.
        auto hex4 = [&](std::uint32_t& v) {
          if (end - p < 4) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_digit(static_cast<char>(p[k]));
            if (h < 0) return false;
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          p += 4;
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) return fail_at("invalid escape", static_cast<std::size_t>(p - base) + 1);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
            return fail_at("lone leading surrogate in hex escape",
                           static_cast<std::size_t>(p - base));
          p += 2;
          if (!hex4(low)) return fail_at("invalid escape", static_cast<std::size_t>(p - base) + 1);
          if (low < 0xDC00 || low > 0xDFFF)
            return fail_at("lone leading surrogate in hex escape",
                           static_cast<std::size_t>(p - base));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail_at("invalid unicode code point", static_cast<std::size_t>(p - base));
        }
        append_utf8(scratch, cp);
        break;
      }
      default:
        return fail_at("invalid escape", static_cast<std::size_t>(p - base));
    }
    // The next plain run begins after the escape; without this the raw escape would be copied too.
    start = p;
  }
  if (escaped) {
    scratch.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    // The view is taken after the last append, because an append may move the buffer.
    out = scratch;
  } else {
    out =
        std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  }
  i_ = static_cast<std::size_t>(p - base) + 1;
  return true;
}

// Checks the JSON grammar by hand while adding up the integer part, then picks the kind: Signed
// for what fits int64, Unsigned only for values above its maximum, Floating for a fraction, an
// exponent or an integer too large for either.
bool Reader::read_number(Number& out) {
  char c = peek();
  std::size_t start = i_;
  bool negative = false;
  if (c == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= t_.size()) return fail(kEof);
  if (!is_digit(t_[i_])) return fail_at("invalid number", i_ + 1);
  std::uint64_t mag = 0;
  bool overflow = false;
  if (t_[i_] == '0') {
    ++i_;
    // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
    if (i_ < t_.size() && is_digit(t_[i_])) return fail_at("invalid number", i_ + 1);
  } else {
    while (i_ < t_.size() && is_digit(t_[i_])) {
      auto digit = static_cast<std::uint64_t>(t_[i_] - '0');
      // Tested before the multiplication, which could wrap. With `mag` at 1844674407370955161 a
      // next digit of 5 still fits and gives the uint64 maximum, while 6 is flagged. The loop goes
      // on to consume the remaining digits; the wrapped `mag` is not used after that.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      mag = mag * 10 + digit;
      ++i_;
    }
  }
  bool floating = false;
  if (i_ < t_.size() && t_[i_] == '.') {
    floating = true;
    ++i_;
    if (i_ >= t_.size()) return fail(kEof);
    if (!is_digit(t_[i_])) return fail_at("invalid number", i_ + 1);
    while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
  }
  if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
    floating = true;
    ++i_;
    if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
    if (i_ >= t_.size()) return fail(kEof);
    if (!is_digit(t_[i_])) return fail_at("invalid number", i_ + 1);
    while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
  }
  if (!floating && !overflow) {
    constexpr auto kMaxSigned =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further than the positive. The magnitude 2^63 has no positive
    // int64 to negate, so the minimum is written out.
    if (negative && mag <= kMaxSigned + 1) {
      out.kind = Number::Kind::Signed;
      out.i = mag == kMaxSigned + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(mag);
      return true;
    }
    if (!negative) {
      if (mag <= kMaxSigned) {
        out.kind = Number::Kind::Signed;
        out.i = static_cast<std::int64_t>(mag);
      } else {
        out.kind = Number::Kind::Unsigned;
        out.u = mag;
      }
      return true;
    }
  }
  out.kind = Number::Kind::Floating;
  auto res = std::from_chars(t_.data() + start, t_.data() + i_, out.d);
  // `from_chars` gives the same error code for too large and too small, so the token's exponent
  // sign decides: `1e-400` becomes zero, `1e400` fails.
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    std::string_view token = t_.substr(start, i_ - start);
    if (token.find("e-") == std::string_view::npos && token.find("E-") == std::string_view::npos)
      return fail("number out of range");
    out.d = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return fail("invalid number");
  }
  return true;
}

// Reports the first byte that differs, or the end of the text if it stops inside the word: `nul`
// gives the EOF message, `nulx` an error at the "x". What follows a complete word is left to the
// next read, so the "x" of `truex` is refused there.
bool Reader::literal(std::string_view word) {
  if (t_.substr(i_, word.size()) != word) {
    std::size_t k = 0;
    while (k < word.size() && i_ + k < t_.size() && t_[i_ + k] == word[k]) ++k;
    if (i_ + k >= t_.size()) {
      i_ = t_.size();
      return fail(kEof);
    }
    return fail_at("expected ident", i_ + k + 1);
  }
  i_ += word.size();
  return true;
}

// False has two meanings: the next value is something else, or it began with "n" and was
// malformed. Callers must check `failed()` before reading on.
bool Reader::take_null() {
  if (peek() != 'n') return false;
  return literal("null");
}

// The text is dropped but still decoded, so bad escapes and bad UTF-8 fail in skipped strings too.
bool Reader::skip_string() {
  std::string_view ignored;
  std::string scratch;
  ++i_;
  return string_body(ignored, scratch);
}

// Applies the same syntax checks as reading does, so a member nobody wants can still fail the
// parse.
bool Reader::skip_value() {
  char c = peek();
  switch (c) {
    case '"':
      return skip_string();
    case '{': {
      if (!open_container()) return false;
      std::string_view key;
      std::string scratch;
      for (;;) {
        int more = next_key(key, scratch);
        if (more < 0) return false;
        if (more == 0) return true;
        if (!skip_value()) return false;
      }
    }
    case '[': {
      if (!open_container()) return false;
      for (;;) {
        int more = next_element();
        if (more < 0) return false;
        if (more == 0) return true;
        if (!skip_value()) return false;
      }
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case '\0':
      return fail(kEof);
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        return read_number(n);
      }
      return fail_at("expected value", i_ + 1);
  }
}

bool Reader::read_value(Value& out) {
  return read_value_at(out);
}

// `out` is assigned only once the whole value has been read, so a failure part way leaves it as it
// was.
bool Reader::read_value_at(Value& out) {
  char c = peek();
  switch (c) {
    case '"': {
      std::string_view s;
      std::string scratch;
      ++i_;
      if (!string_body(s, scratch)) return false;
      out = boost::json::string(s);
      return true;
    }
    case '{': {
      if (!open_container()) return false;
      boost::json::object obj;
      std::string_view key;
      std::string scratch;
      for (;;) {
        int more = next_key(key, scratch);
        if (more < 0) return false;
        if (more == 0) break;
        std::string name(key);
        Value v;
        if (!read_value_at(v)) return false;
        // Replaces the value of a repeated member: `{"a":1,"a":2}` ends with 2.
        obj.insert_or_assign(name, std::move(v));
      }
      out = std::move(obj);
      return true;
    }
    case '[': {
      if (!open_container()) return false;
      boost::json::array arr;
      for (;;) {
        int more = next_element();
        if (more < 0) return false;
        if (more == 0) break;
        Value v;
        if (!read_value_at(v)) return false;
        arr.push_back(std::move(v));
      }
      out = std::move(arr);
      return true;
    }
    case 't':
      if (!literal("true")) return false;
      out = true;
      return true;
    case 'f':
      if (!literal("false")) return false;
      out = false;
      return true;
    case 'n':
      if (!literal("null")) return false;
      out = nullptr;
      return true;
    case '\0':
      return fail(kEof);
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        // Keeps the three kinds apart, so an integer is not turned into a double on its way into
        // the value.
        switch (n.kind) {
          case Number::Kind::Signed:
            out = n.i;
            break;
          case Number::Kind::Unsigned:
            out = n.u;
            break;
          case Number::Kind::Floating:
            out = n.d;
            break;
        }
        return true;
      }
      return fail_at("expected value", i_ + 1);
  }
}

// Consumes what it describes, because the error position should lie after a scalar or after a
// container's opening bracket. A malformed token records its own error and yields an empty text.
std::string Reader::describe_next() {
  char c = peek();
  switch (c) {
    case '"': {
      std::string_view s;
      std::string scratch;
      ++i_;
      if (!string_body(s, scratch)) return {};
      return "string " + debug_quoted(s);
    }
    case '{':
      ++i_;
      return "map";
    case '[':
      ++i_;
      return "sequence";
    case 't':
      return literal("true") ? "boolean `true`" : "";
    case 'f':
      return literal("false") ? "boolean `false`" : "";
    case 'n':
      return literal("null") ? "null" : "";
    case '\0':
      fail(kEof);
      return {};
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return {};
        switch (n.kind) {
          case Number::Kind::Signed:
            return fmt::format("integer `{}`", n.i);
          case Number::Kind::Unsigned:
            return fmt::format("integer `{}`", n.u);
          case Number::Kind::Floating: {
            std::string text;
            append_double(text, n.d);
            return fmt::format("floating point `{}`", text);
          }
        }
      }
      fail_at("expected value", i_ + 1);
      return {};
  }
}

// A syntax error found while describing the value takes precedence over the type mismatch. Asking
// for a string at `12` gives "invalid type: integer `12`, expected a string".
bool Reader::invalid_type(std::string_view expected) {
  std::string found = describe_next();
  if (failed()) return false;
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::invalid_value(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

bool Reader::invalid_length(std::size_t length, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", length, expected));
}

// Called after the object has closed, since only then is it known that the member will not come.
bool Reader::missing_field(std::string_view key) {
  return fail(fmt::format("missing field `{}`", key));
}

bool Reader::duplicate_field_at(std::string_view key, std::size_t pos) {
  return fail_at(fmt::format("duplicate field `{}`", key), pos);
}

bool Reader::unknown_variant_at(std::string_view text, std::span<const std::string_view> allowed,
                                std::size_t pos) {
  return fail_at(fmt::format("unknown variant `{}`, {}", text, one_of(allowed)), pos);
}

bool Reader::read_text(std::string& out) {
  if (peek() != '"') return invalid_type("a string");
  std::string_view s;
  std::string scratch;
  ++i_;
  if (!string_body(s, scratch)) return false;
  // When the text was built in `scratch`, that buffer is handed over whole; otherwise `s` views
  // the input and has to be copied.
  if (s.data() == scratch.data())
    out = std::move(scratch);
  else
    out.assign(s);
  return true;
}

bool Reader::read_optional_text(std::optional<std::string>& out) {
  if (take_null()) {
    out.reset();
    return !failed();
  }
  // Needed after a false `take_null`: a broken `null` has already failed, and reading on would
  // treat it as a string.
  if (failed()) return false;
  return read_text(out.emplace());
}

// Matches the words directly instead of calling `literal`, leaving any mismatch to `invalid_type`.
// A misspelt `trux` still gets the syntax error, as describing it goes through `literal`.
bool Reader::read_bool(bool& out) {
  char c = peek();
  if (c == 't' && t_.substr(i_, 4) == "true") {
    i_ += 4;
    out = true;
    return true;
  }
  if (c == 'f' && t_.substr(i_, 5) == "false") {
    i_ += 5;
    out = false;
    return true;
  }
  return invalid_type("a boolean");
}

namespace {

// Shared by the unsigned readers. A wrong sign or size is an invalid value, as `-1` for u32, while
// a number with a fraction or exponent is an invalid type, even `1.0`.
template <class U>
bool read_unsigned(Reader& r, U& out, std::string_view expected) {
  char c = r.peek();
  if (c != '-' && !is_digit(c)) return r.invalid_type(expected);
  std::size_t start = r.pos();
  Reader::Number n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    case Reader::Number::Kind::Signed:
      // The sign is tested first, because a negative number cast to unsigned would look like a
      // huge one.
      if (n.i < 0 || static_cast<std::uint64_t>(n.i) > std::numeric_limits<U>::max())
        return r.invalid_value(fmt::format("integer `{}`", n.i), expected);
      out = static_cast<U>(n.i);
      return true;
    case Reader::Number::Kind::Unsigned:
      if (n.u > std::numeric_limits<U>::max())
        return r.invalid_value(fmt::format("integer `{}`", n.u), expected);
      out = static_cast<U>(n.u);
      return true;
    case Reader::Number::Kind::Floating:
      // Goes back to the start of the number so that `invalid_type` can read it again and name it
      // in the message.
      r.seek(start);
      return r.invalid_type(expected);
  }
  return false;
}

}  // namespace

bool Reader::read_u32(std::uint32_t& out) {
  return read_unsigned(*this, out, "u32");
}

bool Reader::read_u64(std::uint64_t& out) {
  return read_unsigned(*this, out, "u64");
}

bool Reader::read_optional_i32(std::optional<std::int32_t>& out) {
  if (take_null()) {
    out.reset();
    return !failed();
  }
  if (failed()) return false;
  char c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type("i32");
  std::size_t start = i_;
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Signed:
      if (n.i < std::numeric_limits<std::int32_t>::min() ||
          n.i > std::numeric_limits<std::int32_t>::max())
        return invalid_value(fmt::format("integer `{}`", n.i), "i32");
      out = static_cast<std::int32_t>(n.i);
      return true;
    // This kind is used only above the int64 maximum, so no range test is needed.
    case Number::Kind::Unsigned:
      return invalid_value(fmt::format("integer `{}`", n.u), "i32");
    case Number::Kind::Floating:
      i_ = start;
      return invalid_type("i32");
  }
  return false;
}

// Accepts integers as well; those beyond 2^53 may be rounded to the nearest double.
bool Reader::read_f64(double& out) {
  char c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type("f64");
  Number n;
  if (!read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Signed:
      out = static_cast<double>(n.i);
      break;
    case Number::Kind::Unsigned:
      out = static_cast<double>(n.u);
      break;
    case Number::Kind::Floating:
      out = n.d;
      break;
  }
  return true;
}

namespace detail {

// `on` is called with the index of the member's name and must consume its value. Unknown members
// are skipped. Each name owns one bit of a 64-bit mask, so `names` may hold at most 64 entries.
bool members_object(Reader& r, const Members& m, void* ctx, bool (*on)(void*, std::size_t)) {
  // Checked ahead of `begin_object` so that the message names the record's own expectation instead
  // of "a map".
  if (r.peek() != '{') return r.invalid_type(m.expecting);
  if (!r.begin_object()) return false;
  std::uint64_t seen = 0;
  std::string_view key;
  std::string scratch;
  for (;;) {
    int more = r.next_key(key, scratch);
    if (more < 0) return false;
    if (more == 0) break;
    std::size_t i = find_name(m.names, key);
    if (i == m.names.size()) {
      if (!r.skip_value()) return false;
      continue;
    }
    std::uint64_t bit = std::uint64_t{1} << i;
    // Refused as soon as the second key is read, before its value, so `on` runs at most once per
    // name.
    if (seen & bit) return r.duplicate_field_at(m.names[i], r.key_end());
    seen |= bit;
    if (!on(ctx, i)) return false;
  }
  // The lowest set bit is the first missing name in list order. With `required` 0b101 and `seen`
  // 0b001 the rest is 0b100, so `names[2]` is reported.
  if (std::uint64_t missing = m.required & ~seen)
    return r.missing_field(m.names[static_cast<std::size_t>(std::countr_zero(missing))]);
  return true;
}

// The array form of a record: the position takes the place of the name, so `on` gets the same
// indices only if elements come in the order of `names`.
bool members_array(Reader& r, const Members& m, void* ctx, bool (*on)(void*, std::size_t)) {
  if (!r.begin_array()) return false;
  std::size_t count = 0;
  for (;;) {
    int more = r.next_element();
    if (more < 0) return false;
    if (more == 0) break;
    // Tested before `on`, so the callback never sees an index of `array_max` or more.
    if (count >= m.array_max) return r.fail_at("trailing characters", r.pos() + 1);
    if (!on(ctx, count)) return false;
    ++count;
  }
  if (count < m.array_min) return r.invalid_length(count, m.array_expecting);
  return true;
}

bool members_any(Reader& r, const Members& m, void* ctx, bool (*on)(void*, std::size_t)) {
  char c = r.peek();
  // An `array_max` of 0 turns the array form off; an array then falls through to the object reader
  // and is refused with its message.
  if (c == '[' && m.array_max > 0) return members_array(r, m, ctx, on);
  return members_object(r, m, ctx, on);
}

// Reads a variant written as `"name"` or as an object with that single member. An empty payload
// text marks a unit variant, which takes no data; any other text says what the payload should be.
// `index` is set only on success.
bool member_name(Reader& r, std::span<const std::string_view> names,
                 std::span<const std::string_view> payloads, std::size_t& index, void* ctx,
                 bool (*on)(void*, std::size_t)) {
  auto payload_of = [&](std::size_t i) {
    // `payloads` may be shorter than `names`; the names beyond its end are unit variants.
    return i < payloads.size() ? payloads[i] : std::string_view{};
  };
  char c = r.peek();
  std::string_view name;
  std::string scratch;
  if (c == '"') {
    if (!r.read_string(name, scratch)) return false;
    std::size_t i = find_name(names, name);
    if (i == names.size()) return r.unknown_variant_at(name, names, r.pos());
    if (!payload_of(i).empty())
      return r.fail(fmt::format("invalid type: unit variant, expected {}", payload_of(i)));
    index = i;
    return true;
  }
  if (c != '{') return r.invalid_type("string or map");
  if (!r.begin_object()) return false;
  int more = r.next_key(name, scratch);
  if (more < 0) return false;
  if (more == 0) return r.invalid_value("map", "map with a single key");
  std::size_t i = find_name(names, name);
  if (i == names.size()) return r.unknown_variant_at(name, names, r.key_end());
  // In object form a unit variant must carry `null`, as in `{"name":null}`. For the others `on`
  // has to consume the payload.
  if (payload_of(i).empty()) {
    if (r.peek() != 'n') return r.invalid_type("unit variant");
    if (!r.take_null()) return false;
  } else if (!on(ctx, i)) {
    return false;
  }
  std::string_view extra;
  // This call is also what consumes the closing brace. It may overwrite `scratch`, and with it
  // `name`, which is not used from here on.
  more = r.next_key(extra, scratch);
  if (more < 0) return false;
  if (more == 1) return r.invalid_value("map", "map with a single key");
  index = i;
  return true;
}

}  // namespace detail

bool read_name(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  // The empty payload list makes every name a unit variant, so the callback has nothing to read.
  return read_member(r, names, {}, index, [](std::size_t) { return true; });
}

bool read_text_list(Reader& r, std::vector<std::string>& out) {
  // Earlier contents are dropped, so the list is replaced and not extended. Each text is then read
  // straight into a new last element, which remains in the list if that read fails.
  out.clear();
  return read_list(r, [&] { return r.read_text(out.emplace_back()); });
}

}  // namespace qb::json
