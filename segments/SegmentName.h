#pragma once
// Names of the two segments that the peer creates for one instance.

#include <string>

namespace kv {

inline constexpr const char* kControlSegmentSuffix = "-KvTaskRunner";
inline constexpr const char* kOutputSegmentSuffix = "-OutputSharedBuffer";

// The instance name is used unchanged: no trimming, no case folding; an empty name is a name.
inline std::string segmentName(const std::string& instanceName, const char* suffix) {
    return instanceName + suffix;
}

}  // namespace kv
