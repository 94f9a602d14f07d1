#pragma once
// Opening an existing named segment, the way both the runner and the relay attach to the
// segments that the peer created.

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace kv {

// Opens the shared-memory object `name` open-only and read-write, maps it whole and read-write,
// and returns the mapping's base address. `segment` and `mapping` receive the two owners (the
// caller declares them in that order, so that the mapping is released before the object is
// closed). Nothing is ever created, resized or removed.
//
// Throws boost::interprocess::interprocess_exception when the object cannot be opened or mapped
// (a segment of size 0 fails at mapping), and std::runtime_error
// "Shared memory segment too small: NAME" when the mapping is shorter than `recordSize`.
void* openSegment(const std::string& name, std::size_t recordSize,
                  std::unique_ptr<boost::interprocess::shared_memory_object>& segment,
                  std::unique_ptr<boost::interprocess::mapped_region>& mapping);

}  // namespace kv
