/*
 * Exposes a one-shot event poll to Python. The event kind text is matched against its accepted
 * spellings, and the optional arguments override fields of the default core configuration. The
 * core's asynchronous poll then runs to completion on the runtime, and the page is converted into
 * a dictionary in declaration order.
 */
#include "py_events.hpp"

#include <string>

#include "config.hpp"
#include "events.hpp"
#include "frame/py_dict_sink.hpp"
#include "frame/runtime.hpp"

namespace py_events {

namespace {

// Matching is exact and case-sensitive: for example "Eval" or "prompt learning" give no kind.
std::optional<events::EventKind> kind_of(std::string_view text) {
  if (text == "prompt_learning" || text == "prompt-learning" || text == "promptlearning") {
    return events::EventKind::PromptLearning;
  }
  if (text == "eval" || text == "evaluation") return events::EventKind::Eval;
  return std::nullopt;
}

}  // namespace

PyObject* poll_events(frame::Args& a) {
  const std::string_view kind_text = frame::str_arg(a, 0);
  std::string job_id(frame::str_arg(a, 1));
  const auto backend_base_url = frame::opt_str_arg(a, 2);
  const auto api_key = frame::opt_str_arg(a, 3);
  const auto since_seq = frame::opt_int_arg<std::int64_t>(a, 4);
  const auto limit = frame::opt_int_arg<std::uint64_t>(a, 5);
  const auto timeout_ms = frame::opt_int_arg<std::uint64_t>(a, 6);

  config::CoreConfig config = config::CoreConfig::defaults();
  if (backend_base_url) config.backend_url = std::string(*backend_base_url);
  if (api_key) config.api_key = std::string(*api_key);
  if (timeout_ms) config.timeout_ms = *timeout_ms;

  const auto kind = kind_of(kind_text);
  // This check happens before the poll runs, so an unknown kind raises ValueError without any
  // request being made.
  if (!kind) frame::raise(PyExc_ValueError, "unknown event kind: " + std::string(kind_text));

  auto page = frame::unwrap(
      runtime::block_on(events::poll_events(*kind, std::move(job_id), std::move(config), since_seq, limit)));
  return frame::check(py_dict_sink::to_python(page, py_dict_sink::KeyOrder::Declaration));
}

}  // namespace py_events
