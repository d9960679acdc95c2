#pragma once
// Compact JSON writing as the system shows it: no spaces, members in the order
// given, numbers in their shortest round-trip form (a whole float keeps ".0",
// a non-finite one is null), strings escaped as JSON requires with non-ASCII
// text kept raw.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json/fwd.h"

namespace qb::json {

enum class KeyOrder {
  Insertion,  // as the object holds them
  Sorted,     // ascending byte order, at every level
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null();
  void boolean(bool v);
  void number(std::int64_t v);
  void number(std::uint64_t v);
  void number(double v);
  void number(float v);
  void string(std::string_view v);
  // A text that is already JSON, written as it is.
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  void value(const Value& v, KeyOrder order = KeyOrder::Insertion);

  std::string& out() { return out_; }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

// Appends the number as the system prints it: "1.0", "0.1", "1e20", "1.5e-7".
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);
// Appends the JSON string literal, quotes included.
void append_string(std::string& out, std::string_view v);

std::string to_text(const Value& v, KeyOrder order = KeyOrder::Insertion);

}  // namespace qb::json
