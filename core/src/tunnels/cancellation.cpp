/*
 * Holds the token's shared state: a mutex guards the cancelled flag and an id-keyed callback map.
 * cancel() empties the map under the lock and runs what it took outside it, and each Registration
 * erases its own id when destroyed.
 */
#include "tunnels/cancellation.hpp"

#include <utility>
#include <vector>

namespace tunnels {

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s_->mutex);
    // Only the first cancel runs callbacks; later calls return at once.
    if (s_->cancelled) return;
    s_->cancelled = true;
    callbacks.swap(s_->callbacks);
  }
  // Outside the lock: a callback may register or deregister others.
  for (auto& [id, f] : callbacks) f();
}

bool CancellationToken::cancelled() const noexcept {
  std::lock_guard lock(s_->mutex);
  return s_->cancelled;
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> f) const {
  {
    std::lock_guard lock(s_->mutex);
    if (!s_->cancelled) {
      // Ids start at 1 and are never reused, so a Registration can only erase its own callback.
      const std::uint64_t id = ++s_->next_id;
      s_->callbacks.emplace(id, std::move(f));
      return Registration(s_, id);
    }
  }
  // Already cancelled: f runs here, outside the lock, and the empty Registration removes nothing.
  f();
  return Registration();
}

CancellationToken::Registration::~Registration() {
  if (!s_) return;
  std::function<void()> dropped;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->callbacks.find(id_);
    // Missing when cancel() has already taken the map.
    if (it == s_->callbacks.end()) return;
    dropped = std::move(it->second);
    s_->callbacks.erase(it);
  }
  // `dropped` (and what it captured) goes outside the lock.
}

}  // namespace tunnels
