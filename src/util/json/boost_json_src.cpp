// Boost.JSON is compiled once, here, rather than linked from a package.
#include <boost/json/src.hpp>
