// Blocking work (file systems, DNS loops, child commands) run on the
// runtime's pool for blocking work and awaited, so that no worker thread of
// the runtime and no caller's context is stalled by it.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_runtime.hpp"

namespace tunnels {

// Runs `fn(stop)` on the pool and resumes with its result. Cancelling the
// awaiting operation sets `stop` (a std::atomic<bool>); `fn` is expected to
// look at it and return early. The operation ends only when `fn` returns.
// Callers pass a named function object (see the note on g++ 12 below).
template <class F>
auto on_blocking_pool(F fn) -> boost::asio::awaitable<decltype(fn(std::declval<const std::atomic<bool>&>()))> {
  namespace asio = boost::asio;
  using T = decltype(fn(std::declval<const std::atomic<bool>&>()));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The initiation is a named object: a lambda temporary inside the co_await
  // expression is destroyed twice by g++ 12.
  auto init = [stop, fn = std::move(fn)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->store(true); });
    auto& pool = async_runtime::get().blocking_pool();
    asio::post(pool, [stop, fn = std::move(fn), handler = std::move(handler)]() mutable {
      std::exception_ptr e;
      std::optional<T> out;
      try {
        out.emplace(fn(*stop));
      } catch (...) {
        e = std::current_exception();
      }
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), e, out = std::move(out)]() mutable {
        std::move(handler)(e, std::move(out));
      });
    });
  };
  const auto& token = asio::use_awaitable;
  std::optional<T> value =
      co_await asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<T>)>(std::move(init), token);
  co_return std::move(*value);
}

}  // namespace tunnels
