#pragma once
// Random (version 4) UUIDs in their 36-character text form, for ids, request
// ids, bearers and unique temporary names.

#include <string>

namespace qb {

// From the system's random source.
std::string new_uuid_v4();

}  // namespace qb
