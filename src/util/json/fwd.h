#pragma once
// Forward declarations for headers that only pass JSON values around.

namespace boost::json {
class value;
class object;
class array;
}  // namespace boost::json

namespace qb::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

class Writer;
class Decoder;

}  // namespace qb::json
