// How much of the calling thread's stack is left. Recursive conversions of
// outside input check it, so that deep input ends in an error rather than a
// crash whatever the thread's stack size (threads made with a small stack,
// or programs that raise the interpreter's recursion limit far beyond what
// the stack holds).
#pragma once

#include <cstddef>

namespace stack_room {

// Bytes between the caller's frame and the end of its thread's stack; a
// very large number when the stack's bounds cannot be found.
std::size_t left() noexcept;

// Recursion must stop when less than this is left: enough for the deepest
// call chain below one level of a conversion (interpreter callbacks
// included).
inline constexpr std::size_t kReserve = 128 * 1024;

inline bool enough() noexcept { return left() >= kReserve; }

}  // namespace stack_room
