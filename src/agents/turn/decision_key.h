#pragma once
// The de-duplication key of a decision marker: the same decision written
// with other spacing has the same key.
//
//   decision_key(marker)   // 16 lower-case hexadecimal digits

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/turn/markers.h"

namespace qb::agents::turn {

// SipHash with `c` compression and `d` finalisation rounds of the bytes.
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d);

// The words of the text joined by one space.
std::string collapse_white_space(std::string_view text);

// By its reference when it has one, else by summary and detail: SipHash-1-3
// with zero keys of the text followed by the byte 0xFF.
std::string decision_key(const markers::DecisionMarker& decision);

}  // namespace qb::agents::turn
