/*
 * Measures how much stack the calling thread has left: the distance from the current frame address
 * down to the stack's lowest usable address, which is looked up once per thread through its
 * pthread attributes.
 */
#include "stack_room.hpp"

#include <pthread.h>

#include <cstdint>
#include <limits>

namespace stack_room {
namespace {

// The lowest address of this thread's stack (stacks grow down), found once
// per thread; 0 when unknown.
std::uintptr_t stack_floor() noexcept {
  thread_local std::uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
    void* addr = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    std::uintptr_t low = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      low = reinterpret_cast<std::uintptr_t>(addr);
      // The guard area sits at the low end of the reported range, so the usable floor starts above
      // it.
      if (pthread_attr_getguardsize(&attr, &guard) == 0) low += guard;
    }
    pthread_attr_destroy(&attr);
    return low;
  }();
  return floor;
}

}  // namespace

std::size_t left() noexcept {
  const std::uintptr_t low = stack_floor();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // An unknown floor yields the maximum so every check passes; a frame at or below the floor
  // yields 0.
  if (low == 0 || here <= low) return low == 0 ? std::numeric_limits<std::size_t>::max() : 0;
  return here - low;
}

}  // namespace stack_room
