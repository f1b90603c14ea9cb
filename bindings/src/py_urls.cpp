/*
 * Adapts the urls helpers into Python-callable functions. Each one reads its positional arguments
 * from frame::Args, with strings as text and ports as 16-bit integers, then calls the urls
 * function of the same name and converts the result with frame::to_py. Helpers that return a
 * CoreResult<urls::Url> are passed through frame::unwrap, and only the URL's href text reaches
 * Python.
 */
#include "py_urls.hpp"

#include "urls.hpp"

namespace py_urls {
namespace {

// Shared by every helper that yields a Url: the result is unwrapped first, so a failed result
// never reaches href().
PyObject* href(CoreResult<urls::Url>&& r) { return frame::to_py(frame::unwrap(std::move(r)).href()); }

}  // namespace

// The view is taken from url's own href, and url lives until the return, so the view stays valid
// while it is trimmed and converted.
PyObject* normalize_backend_base(frame::Args& a) {
  const urls::Url url = frame::unwrap(urls::normalize_backend_base(frame::str_arg(a, 0)));
  std::string_view text = url.href();
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return frame::to_py(text);
}

PyObject* normalize_inference_base(frame::Args& a) { return href(urls::normalize_inference_base(frame::str_arg(a, 0))); }

// Argument order is host, then port; the port is read as std::uint16_t before the URL is built.
PyObject* make_container_url(frame::Args& a) {
  const auto host = frame::str_arg(a, 0);
  const auto port = frame::int_arg<std::uint16_t>(a, 1);
  return href(urls::make_container_url(host, port));
}

PyObject* validate_container_url(frame::Args& a) { return href(urls::validate_container_url(frame::str_arg(a, 0))); }

// These six take no arguments and return the resolved base URLs as text, with no Url validation
// step.
PyObject* backend_url_base(frame::Args&) { return frame::to_py(urls::backend_url_base()); }
PyObject* backend_url_api(frame::Args&) { return frame::to_py(urls::backend_url_api()); }
PyObject* backend_url_orvan_research_base(frame::Args&) { return frame::to_py(urls::backend_url_orvan_research_base()); }
PyObject* backend_url_orvan_research_openai(frame::Args&) {
  return frame::to_py(urls::backend_url_orvan_research_openai());
}
PyObject* backend_url_orvan_research_anthropic(frame::Args&) {
  return frame::to_py(urls::backend_url_orvan_research_anthropic());
}
PyObject* frontend_url_base(frame::Args&) { return frame::to_py(urls::frontend_url_base()); }

// Argument order is base, then path. Unlike the helpers above, the result is converted directly,
// with no unwrap.
PyObject* join_url(frame::Args& a) {
  const auto base = frame::str_arg(a, 0);
  const auto path = frame::str_arg(a, 1);
  return frame::to_py(urls::join_url(base, path));
}

PyObject* local_backend_url(frame::Args& a) {
  const auto host = frame::str_arg(a, 0);
  const auto port = frame::int_arg<std::uint16_t>(a, 1);
  return frame::to_py(urls::local_backend_url(host, port));
}

// Each of these three takes the base URL as its only argument.
PyObject* backend_health_url(frame::Args& a) { return frame::to_py(urls::backend_health_url(frame::str_arg(a, 0))); }
PyObject* backend_me_url(frame::Args& a) { return frame::to_py(urls::backend_me_url(frame::str_arg(a, 0))); }
PyObject* backend_demo_keys_url(frame::Args& a) {
  return frame::to_py(urls::backend_demo_keys_url(frame::str_arg(a, 0)));
}

}  // namespace py_urls
