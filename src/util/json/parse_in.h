#pragma once
// The strict reader of parse.h, building the value in memory the caller
// gives: a reader that looks at a value and drops it soon after passes a
// monotonic buffer and pays for no allocation of its own.
//
//   unsigned char scratch[4096];
//   boost::json::monotonic_resource memory(scratch, sizeof scratch);
//   auto value = json::parse_in(text, &memory);   // dies before `memory`

#include <boost/json/storage_ptr.hpp>

#include <string_view>

#include "util/json/parse.h"

namespace qb::json {

Result<Value> parse_in(std::string_view text, boost::json::storage_ptr storage,
                       const ParseOptions& options = {});

}  // namespace qb::json
