// Boost.JSON compiled into the test binary itself, for the tests that parse JSON files.
#include <boost/json/src.hpp>
