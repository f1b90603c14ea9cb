// Process-wide singletons of the tunnel area. Each is created on first use
// and never destroyed, so no destructor runs while runtime threads may still
// use it at exit. A child forked from a process that had created one gets a
// fresh instance on first use: the parent's (its locks possibly held by a
// thread that does not exist in the child, its processes not the child's)
// is abandoned, never touched.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "async_runtime.hpp"

namespace tunnels {

template <class T>
class PerProcess {
 public:
  constexpr PerProcess() noexcept = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // The current generation's instance, made by `make()` (returning T) on
  // first use. Under concurrent first use one instance wins; the others are
  // discarded before anyone sees them.
  template <class Make>
  T& get(Make&& make) {
    const std::uint64_t gen = async_runtime::generation();
    Node* seen = node_.load(std::memory_order_acquire);
    for (;;) {
      if (seen != nullptr && seen->generation == gen) return seen->value;
      auto* fresh = new Node{gen, make()};
      if (node_.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel)) return fresh->value;
      delete fresh;  // another thread installed one first; `seen` now holds it
    }
  }

  // The current generation's instance when it exists.
  T* peek() noexcept {
    Node* n = node_.load(std::memory_order_acquire);
    return n != nullptr && n->generation == async_runtime::generation() ? &n->value : nullptr;
  }

 private:
  struct Node {
    std::uint64_t generation;
    T value;
  };
  std::atomic<Node*> node_{nullptr};  // deliberately never freed
};

}  // namespace tunnels
