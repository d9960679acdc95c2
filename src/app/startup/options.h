#pragma once
// What start-up reads from the command line and the environment before it
// does anything else.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::app {

inline constexpr std::string_view kBuildIdOption = "--build-id";
inline constexpr std::string_view kSmokeOption = "--smoke";
inline constexpr std::string_view kSmokeSpikeOption = "--smoke-spike";

inline constexpr const char* kConsentVariable = "QUILLBARK_TELEMETRY_CONSENT";
inline constexpr const char* kSentryDsnVariable = "SENTRY_DSN";
inline constexpr const char* kSessionIdVariable = "QUILLBARK_SESSION_ID";
// Test runs only: the program started by a test must not end agent processes
// of other tests running beside it on the same machine.
inline constexpr const char* kNoOrphanSweepTestVariable = "QUILLBARK_TEST_NO_ORPHAN_SWEEP";
// Test-only: the orphan sweep reaches only agents carrying this session marker.
inline constexpr const char* kOrphanSweepOnlyMarkerTestVariable =
    "QUILLBARK_TEST_ORPHAN_SWEEP_ONLY_MARKER";

// Consent to error reporting: only the exact value "1" (null means unset).
bool telemetry_consent(const char* value) noexcept;

// The variable's value, absent when unset or not valid UTF-8 text.
std::optional<std::string> env_text(const char* name);

// The whole command line, the program name first.
std::vector<std::string> command_line(int argc, char** argv);

// Whether any argument equals `option` as a whole.
bool has_arg(std::span<const std::string> args, std::string_view option);

}  // namespace qb::app
