// A one-way stop signal shared by reference: once cancelled it stays so.
// cancel() may be called from any thread, runtime or not; it runs the
// registered callbacks on the cancelling thread, so a callback only posts
// work to the executor of whatever it wakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tunnels {

class CancellationToken {
  struct State;

 public:
  CancellationToken();

  void cancel() const;
  bool cancelled() const noexcept;

  // Removes its callback when destroyed (one that is running at that
  // moment may still finish on its thread).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;
    ~Registration();

   private:
    friend class CancellationToken;
    Registration(std::shared_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    std::shared_ptr<State> s_;
    std::uint64_t id_ = 0;
  };

  // Calls `f` once when the token is cancelled, at once (on this thread)
  // when it already is.
  [[nodiscard]] Registration on_cancel(std::function<void()> f) const;

 private:
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tunnels
