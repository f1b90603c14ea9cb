/*
 * Keeps one list of callbacks per `HookEvent` and drops empty callbacks; a running total lets
 * `callbacks()` and `trigger()` return at once when nothing is registered.
 */
#include "tracing/hooks.hpp"

namespace tracing {

void HookManager::add(HookEvent kind, HookCallback callback) {
  if (!callback) return;
  lists_[static_cast<std::size_t>(kind)].push_back(std::move(callback));
  ++count_;
}

std::vector<HookCallback> HookManager::callbacks(HookEvent kind) const {
  if (count_ == 0) return {};
  return lists_[static_cast<std::size_t>(kind)];
}

void HookManager::trigger(HookEvent kind, const HookContext& context) const {
  if (count_ == 0) return;
  for (const auto& cb : lists_[static_cast<std::size_t>(kind)]) (*cb)(context);
}

}  // namespace tracing
