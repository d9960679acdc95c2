#pragma once
// What every tool call answers: a JSON result and an ok flag. Refusals carry a
// machine code in `error` and, where there is one, a sentence in `message`.
// Objects built here are maps, so their keys are written in ascending byte
// order.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace qb::capability {

struct CapabilityAnswer {
  boost::json::value result;
  bool ok = false;
};

// {"error":code,"ok":false}
CapabilityAnswer tool_error_answer(std::string_view code);
// {"error":code,"message":message,"ok":false}
CapabilityAnswer tool_error_message_answer(std::string_view code, std::string_view message);
// The honest answer of a tool whose subsystem is not part of this build:
// {"error":"not_available","message":...,"ok":false,"tool":tool}
CapabilityAnswer tool_not_available_answer(std::string_view tool);

// The project update tool's refusal of a bad display name.
CapabilityAnswer project_name_refusal();

// Puts the members of an object (and of every object inside it) in ascending
// byte order of their keys.
void sort_keys(boost::json::value& value);

}  // namespace qb::capability
