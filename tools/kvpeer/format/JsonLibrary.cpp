// Boost.JSON compiled into KvPeer itself: no separate library to find or ship on any platform.
#include <boost/json/src.hpp>
