#pragma once
// The process-shared mutex and condition that lie inside the shared records.
//
// Both processes of a segment must use the spin-based variants: a 4-byte lock word for the
// mutex; entry lock, command and waiter-count words for the condition. All-zero memory is a
// free mutex and an idle condition, so a zero-filled segment needs no construction.

#ifndef BOOST_INTERPROCESS_FORCE_GENERIC_EMULATION
#error "Build with BOOST_INTERPROCESS_FORCE_GENERIC_EMULATION: the segments hold spin-based objects"
#endif

#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

namespace kv {

using SharedMutex = boost::interprocess::interprocess_mutex;
using SharedCondition = boost::interprocess::interprocess_condition;
using SharedLock = boost::interprocess::scoped_lock<SharedMutex>;

static_assert(sizeof(SharedMutex) == 4, "the shared mutex is one 32-bit lock word");
static_assert(alignof(SharedMutex) == 4, "the shared mutex is 4-byte aligned");
static_assert(sizeof(SharedCondition) == 12, "the shared condition is three 32-bit words");
static_assert(alignof(SharedCondition) == 4, "the shared condition is 4-byte aligned");

}  // namespace kv
