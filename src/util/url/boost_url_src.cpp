// Boost.URL is compiled once, here, rather than linked from a package.
#include <boost/url/src.hpp>
