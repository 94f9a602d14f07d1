#include "segments/Segment.h"

#include <stdexcept>

namespace kv {

// Placeholder until segment opening lands.
void* openSegment(const std::string& name, std::size_t,
                  std::unique_ptr<boost::interprocess::shared_memory_object>&,
                  std::unique_ptr<boost::interprocess::mapped_region>&) {
    throw std::logic_error("segments not built yet: " + name);
}

}  // namespace kv
