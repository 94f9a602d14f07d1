#include "segments/Segment.h"

#include <stdexcept>

namespace kv {

namespace bip = boost::interprocess;

void* openSegment(const std::string& name, std::size_t recordSize,
                  std::unique_ptr<bip::shared_memory_object>& segment,
                  std::unique_ptr<bip::mapped_region>& mapping) {
    // Locals first: if mapping or the size check fails, they are released in reverse order and
    // the caller's members stay empty.
    auto object =
        std::make_unique<bip::shared_memory_object>(bip::open_only, name.c_str(), bip::read_write);
    auto region = std::make_unique<bip::mapped_region>(*object, bip::read_write);
    // A short segment would make every access to the record a read or write past the mapping.
    if (region->get_size() < recordSize) {
        throw std::runtime_error("Shared memory segment too small: " + name);
    }
    segment = std::move(object);
    mapping = std::move(region);
    return mapping->get_address();
}

}  // namespace kv
