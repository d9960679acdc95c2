#include "log/error_report/scrub.h"

#include "util/redact/redact.h"

namespace qb::log::error_report {

namespace {

void scrub(std::optional<std::string>& text) {
  if (text) *text = redact::redact_secrets(*text);
}

void scrub(TextPairs& pairs) {
  for (auto& [name, value] : pairs) value = redact::redact_secrets(value);
}

}  // namespace

ErrorReport scrub_error_report(ErrorReport report) {
  scrub(report.message);
  for (ExceptionValue& exception : report.exceptions) scrub(exception.value);
  for (Breadcrumb& crumb : report.breadcrumbs) {
    scrub(crumb.message);
    // Breadcrumb data carries the same fields a log line does; a secret
    // there would otherwise leave the machine in the clear.
    scrub(crumb.data);
  }
  scrub(report.extra);
  return report;
}

}  // namespace qb::log::error_report
