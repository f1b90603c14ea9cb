// The receiver of the messages a job streamer dispatches. Handlers are
// shared with their creators and called inline, in list order, on the
// streamer's task; they must not block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "streaming/types.hpp"

namespace streaming {

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // Called for each dispatched message that should_handle accepted.
  virtual void handle(const StreamMessage& message) = 0;
  virtual bool should_handle(const StreamMessage&) { return true; }
  // Right after on_complete, when the job has ended.
  virtual void flush() {}
  // Once, when stream_until_terminal starts.
  virtual void on_start(std::string_view /*job_id*/) {}
  // When stream_until_terminal sees a terminal status.
  virtual void on_complete(std::string_view /*job_id*/, std::optional<std::string_view> /*status*/) {}
};

}  // namespace streaming
