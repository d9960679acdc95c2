#pragma once
// One outgoing error report and its breadcrumbs, as the sender builds them.

#include "log/format.h"
#include "log/log.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::log::error_report {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct ExceptionValue {
  std::string type;
  std::optional<std::string> value;
};

struct Breadcrumb {
  TimePoint time;
  Level level = Level::Info;
  std::string category;  // the event's target
  std::optional<std::string> message;
  TextPairs data;  // the event's fields
};

struct ErrorReport {
  std::string event_id;  // 32 lowercase hexadecimal digits
  TimePoint time;
  Level level = Level::Error;
  std::string logger;  // the event's target
  std::optional<std::string> message;
  std::vector<ExceptionValue> exceptions;
  TextPairs extra;  // the event's fields, and "spans" when it had any
  std::vector<Breadcrumb> breadcrumbs;
  std::string release;
};

}  // namespace qb::log::error_report
