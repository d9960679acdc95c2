#pragma once
// Boost.JSON conversions of RoleId: a plain string holding the text form, so
// that boost::json::value_from / value_to work on records that hold a role.

#include <boost/json/fwd.hpp>
#include <boost/system/result.hpp>

#include "core/role_id/role_id.h"

namespace qb {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const RoleId& role);

// Any JSON string reads as parse_role_id of its text; other kinds are refused.
boost::system::result<RoleId> tag_invoke(const boost::json::try_value_to_tag<RoleId>&,
                                         const boost::json::value& json);

}  // namespace qb
