#pragma once
// GSD command lines as text: parsing into a stage command, writing one back,
// normalizing two written forms of one step to compare equal, and the test
// that a text is one sendable GSD command line.
//
//   parse_gsd_command_line("/gsd-plan-phase 3 --gaps")  // plan-phase, "3", ["--gaps"]
//   parse_gsd_command_line("/gsd-debug 3")              // failure with the verb word "debug"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gsd/router/stage_command.h"

namespace qb::gsd {

// Why a line did not parse: with a verb word the caller reports "noSeat"
// with it, without one "unsendable".
struct CommandLineFailure {
  std::optional<std::string> verb_word;
  bool operator==(const CommandLineFailure&) const = default;
};

// "/gsd-", "$gsd:", "gsd-" ... ("gsd" in any letter case): the prefix's length.
std::optional<std::size_t> gsd_prefix_length(std::string_view text);

std::expected<GsdCommand, CommandLineFailure> parse_gsd_command_line(std::string_view text);

// Verb, then the phase when there is one, then the flags, space-separated.
std::string command_text(const GsdCommand& command);

// The first two words kept, later chain-controlled flags dropped (the word
// after "--research-phase" kept whatever it is).
std::string normalized_command_text(std::string_view text);

// Nonempty, no control characters, lower-case "gsd" prefix followed by a
// verb of lower-case letters and "-", then the end or a space.
bool is_single_gsd_command_line(std::string_view text);

// The kit's phase text and status text that say the milestone is over and
// the next one is awaited.
bool matches_between_milestones_phase(std::string_view phase);
bool matches_between_milestones_status(std::string_view status);

}  // namespace qb::gsd
