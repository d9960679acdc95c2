#pragma once
// The runtime sits below logging, so it reports the failures it catches
// (escaped exceptions, failed detached tasks) through a hook that the logging
// pipeline installs when it starts. Before that, and without one, they are
// dropped, as log lines are before logging starts.

#include <string_view>

namespace qb::rt {

using ErrorHook = void (*)(std::string_view target, std::string_view message) noexcept;

// Installed once by the logging pipeline; any thread may report.
void set_error_hook(ErrorHook hook) noexcept;
void report_error(std::string_view target, std::string_view message) noexcept;

}  // namespace qb::rt
