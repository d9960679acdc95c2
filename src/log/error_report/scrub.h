#pragma once

#include "log/error_report/report.h"

namespace qb::log::error_report {

// Runs on every report before it is sent; never drops one. Passes the message,
// each exception's value, each breadcrumb's message and data values and every
// extra value through redact_secrets.
ErrorReport scrub_error_report(ErrorReport report);

}  // namespace qb::log::error_report
