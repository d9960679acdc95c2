#pragma once
// Whether a turn's output is a provider's error message rather than work: a
// refusal key of the vendor's error record, or a first line that opens with
// "API Error". Such a text is never handed to the next role as its input.

#include <string_view>

namespace qb::agents {

bool output_reports_api_error(std::string_view text);

}  // namespace qb::agents
