/*
 * Turns numbers, strings and whole JSON values into compact text appended to a caller's string.
 * Writer methods that start a value or a key go through separate(), which writes a comma if
 * something already stands at that level; opening brackets and keys clear the flag, closing
 * brackets set it. value() walks a tree recursively through those same methods, and to_text runs
 * it on a fresh string. Callers must balance begin and end calls and write a key before each
 * member's value.
 */
#include "util/json/write.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qb::json {

namespace {

// Shortest round-trip digits laid out the way the system prints floats:
// plain decimals while the decimal exponent stays small, otherwise d.ddde±x
// without a plus sign or padding.
template <class F>
void append_floating(std::string& out, F v, int max_plain_digits) {
  // JSON has no infinity or NaN, and the parsing below relies on digits followed by an exponent.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    // The sign goes out first, so only digits and the point are left to collect. Negative zero
    // keeps its sign: "-0.0".
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars does not accept a leading plus, which to_chars writes for exponents of zero
  // and above.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  int length = static_cast<int>(digits.size());
  int k = exp10 - (length - 1);  // exponent of the last digit
  int kk = length + k;           // 10^(kk-1) <= |v| < 10^kk
  // A whole number: 1500.0 arrives as 1.5e+03, so digits is "15", k is 2 and kk is 4, and two
  // zeros make "1500.0". Zero has k = 0 and kk = 1 and gives "0.0".
  if (k >= 0 && kk <= max_plain_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain_digits) {
    // The point falls inside the digits: 12.5 has digits "125" and kk = 2, so "12" and "5" go
    // around it.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits "12" and kk = -3, hence three zeros after the point. 0.00001 (kk = -4) is
    // still plain, 0.000001 (kk = -5) becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

template <class I>
void append_integer(std::string& out, I v) {
  // The longest 64-bit values, the lowest signed and the highest unsigned, take 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void append_double(std::string& out, double v) {
  // 1e15 has kk = 16 and prints in plain digits; 1e16 has 17 and prints as "1e16".
  append_floating(out, v, 16);
}
void append_float(std::string& out, float v) {
  // v must stay a float down to to_chars: 0.1f gives "0.1", but widened to double it would give
  // "0.10000000149011612".
  append_floating(out, v, 13);
}

void append_string(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet copied. Plain bytes only move i; they are appended in one piece at
  // the next escape or at the end.
  std::size_t run = 0;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Eight bytes at a time while none of them needs an escape.
    while (v.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, v.data() + i, 8);
      // XOR makes a byte zero exactly where it equals the character looked for, so both searches
      // become a test for a zero byte.
      std::uint64_t quote = w ^ (kOnes * '"');
      std::uint64_t backslash = w ^ (kOnes * '\\');
      // A byte's high bit is set if it is zero (first two terms) or below 0x20 (third). Masking
      // with ~w lets bytes from 0x80 up pass, so UTF-8 text stays on the fast path. A borrow can
      // mark a neighbour wrongly, but only beside a real match, and the byte check below decides.
      std::uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                              ((w - kOnes * 0x20) & ~w);
      if (special & kHigh) break;
      i += 8;
    }
    // The inner loop may have consumed the last eight bytes, leaving v[i] out of range.
    if (i >= v.size()) break;
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b the quote is at i = 1: "a" is copied, run becomes 2, the escape is added, and the
    // final append brings "b".
    out.append(v.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(v.data() + run, v.size() - run);
  out.push_back('"');
}

void Writer::null() {
  separate();
  out_ += "null";
}
void Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}
void Writer::number(std::int64_t v) {
  separate();
  append_integer(out_, v);
}
void Writer::number(std::uint64_t v) {
  separate();
  append_integer(out_, v);
}
void Writer::number(double v) {
  separate();
  append_double(out_, v);
}
void Writer::number(float v) {
  separate();
  append_float(out_, v);
}
void Writer::string(std::string_view v) {
  separate();
  append_string(out_, v);
}
void Writer::raw(std::string_view json) {
  // Counts as one value for the commas; the text must be one complete JSON value.
  separate();
  out_ += json;
}
void Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}
void Writer::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_.push_back(':');
  // The member's value follows the colon directly, so its separate() must not write a comma.
  need_comma_ = false;
}
void Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}
void Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}
void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::value(const Value& v, KeyOrder order) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      number(v.get_int64());
      break;
    case boost::json::kind::uint64:
      number(v.get_uint64());
      break;
    case boost::json::kind::double_:
      number(v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      string(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array:
      begin_array();
      for (const Value& item : v.get_array()) value(item, order);
      end_array();
      break;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      begin_object();
      // Sorts pointers, leaving the object untouched and copying no members. string_view compares
      // chars as unsigned bytes: "Z" comes before "a", "a10" before "a9", and non-ASCII after
      // ASCII.
      if (order == KeyOrder::Sorted) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
          return std::string_view(a->key().data(), a->key().size()) <
                 std::string_view(b->key().data(), b->key().size());
        });
        for (const auto* kv : members) {
          key(std::string_view(kv->key().data(), kv->key().size()));
          value(kv->value(), order);
        }
      } else {
        for (const auto& kv : obj) {
          key(std::string_view(kv.key().data(), kv.key().size()));
          value(kv.value(), order);
        }
      }
      end_object();
      break;
    }
  }
}

std::string to_text(const Value& v, KeyOrder order) {
  std::string out;
  Writer w(out);
  w.value(v, order);
  return out;
}

}  // namespace qb::json
