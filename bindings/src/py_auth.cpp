/*
 * Each function reads its positional arguments through frame helpers, calls the auth layer, and
 * converts the result into Python objects. Asynchronous auth calls are run to completion on the
 * calling thread with runtime::block_on. A failed CoreResult becomes a Python exception through
 * frame::unwrap or raise_core_err. Mappings from Python are converted by json_bridge into a
 * Settings holder, whose destructor releases every value, and credentials also require each value
 * to be a string.
 */
#include "py_auth.hpp"

#include <optional>
#include <string>
#include <unordered_map>

#include "auth.hpp"
#include "frame/json_bridge.hpp"
#include "records.hpp"
#include "frame/runtime.hpp"
#include "text.hpp"

namespace py_auth {
namespace {

// Copies the view from opt_str_arg into an owned string, so the value can be moved into the auth
// calls below.
std::optional<std::string> opt_text_arg(const frame::Args& a, std::size_t i) {
  auto s = frame::opt_str_arg(a, i);
  if (!s) return std::nullopt;
  return std::string(*s);
}

// The native path goes through text::utf8_lossy before it becomes a str.
PyObject* path_text(const auth::fs::path& p) { return frame::to_py(text::utf8_lossy(p.native())); }

// An empty optional becomes None; a set one becomes a str.
PyObject* optional_text(const std::optional<std::string>& s) { return s ? frame::to_py(*s) : frame::none(); }

// Each key and value is held by a Ref, so a failed conversion or insertion unwinds and frees the
// partly built dict. PyDict_SetItem takes its own references, which is why k and v can drop at the
// end of each pass.
template <class Map, class Convert>
PyObject* to_dict(const Map& map, Convert convert) {
  frame::Ref dict = frame::check_ref(PyDict_New());
  for (const auto& [key, value] : map) {
    frame::Ref k = frame::check_ref(frame::to_py(key));
    frame::Ref v = frame::check_ref(convert(value));
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) throw frame::PyErrSet{};
  }
  // The new reference passes to the caller; the Ref no longer frees it.
  return dict.release();
}

PyObject* text_dict(const std::unordered_map<std::string, std::string>& map) {
  return to_dict(map, [](const std::string& v) { return frame::to_py(v); });
}

// Each JSON value is converted with value_to_pyobject, so nested objects and arrays come back as
// dicts and lists.
PyObject* settings_dict(const auth::UserConfig& map) {
  return to_dict(map, [](const auth::Json& v) { return json_bridge::value_to_pyobject(v); });
}

// A settings map converted from Python; its values are freed without
// allocating (see json_bridge::release).
struct Settings {
  auth::UserConfig map;
  Settings() = default;
  // Copying is deleted so that the destructor's release runs once per value and never twice on a
  // shared map.
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  ~Settings() {
    for (auto& entry : map) json_bridge::release(entry.second);
  }
};

// A mapping whose values convert to JSON; ValueError otherwise. None is the
// empty mapping.
void settings_arg(const frame::Args& a, std::size_t i, Settings& out) {
  // A failed conversion has already set the Python error; PyErrSet only carries it up.
  if (!json_bridge::py_to_map(a[i], out.map)) throw frame::PyErrSet{};
}

// A mapping of str to str; ValueError for any other value.
auth::Credentials credentials_arg(const frame::Args& a, std::size_t i) {
  // The whole mapping is converted first, then checked value by value; the first non-string value
  // raises ValueError with records::invalid_type's text.
  Settings settings;
  settings_arg(a, i, settings);
  auth::Credentials out;
  for (auto& [key, value] : settings.map) {
    if (!value.is_string()) frame::raise(PyExc_ValueError, records::invalid_type(value, "a string"));
    // The string is moved out of the JSON value, not copied; the Settings destructor still runs
    // over the emptied values afterwards.
    out.emplace(key, std::move(value.get_ref<std::string&>()));
  }
  return out;
}

// None, or raises the error.
PyObject* done(const CoreResult<void>& r) {
  // The CoreError is mapped to its Python exception and raised, so the None below is returned only
  // on success.
  if (!r) frame::raise_core_err(r.error());
  return frame::none();
}

using StoreFn = CoreResult<void> (*)(const auth::Credentials&, const std::optional<auth::fs::path>&);

// Shared by both store functions: fn is auth::store_credentials or its atomic variant, called with
// the same arguments.
PyObject* store(frame::Args& a, StoreFn fn) {
  // The path is checked before the mapping is read.
  const auto path = frame::opt_path_arg(a, 1);
  const auto credentials = credentials_arg(a, 0);
  return done(fn(credentials, path));
}

}  // namespace

// Both arguments stay views; the result is None when no key is found.
PyObject* get_api_key(frame::Args& a) { return optional_text(auth::get_api_key(frame::opt_str_arg(a, 0))); }

PyObject* get_api_key_from_env(frame::Args& a) {
  return optional_text(auth::get_api_key_from_env(frame::opt_str_arg(a, 0)));
}

PyObject* get_or_mint_api_key(frame::Args& a) {
  // Owned copy, because it is moved into the coroutine that block_on runs.
  auto backend_url = opt_text_arg(a, 0);
  const bool allow_mint = frame::bool_arg(a, 1);
  return frame::to_py(
      frame::unwrap(runtime::block_on(auth::get_or_mint_api_key(std::move(backend_url), allow_mint))));
}

// All three values are converted before any insertion, so a failed conversion throws before the
// dict is touched; the keys keep the fixed order device_code, verification_uri, expires_at.
PyObject* init_device_auth(frame::Args& a) {
  const auth::DeviceAuthSession session =
      frame::unwrap(runtime::block_on(auth::init_device_auth(opt_text_arg(a, 0))));
  frame::Ref dict = frame::check_ref(PyDict_New());
  const std::pair<const char*, frame::Ref> items[] = {
      {"device_code", frame::check_ref(frame::to_py(session.device_code))},
      {"verification_uri", frame::check_ref(frame::to_py(session.verification_uri))},
      {"expires_at", frame::check_ref(frame::to_py(session.expires_at))},
  };
  for (const auto& [key, value] : items) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw frame::PyErrSet{};
  }
  return dict.release();
}

PyObject* poll_device_token(frame::Args& a) {
  auto frontend_url = opt_text_arg(a, 0);
  std::string device_code(frame::str_arg(a, 1));
  // Interval and timeout are optional unsigned 64-bit integers; None leaves them unset.
  const auto interval = frame::opt_int_arg<std::uint64_t>(a, 2);
  const auto timeout = frame::opt_int_arg<std::uint64_t>(a, 3);
  // The returned map is an unordered_map, so the dict's key order follows its iteration order, not
  // any order of the response.
  return text_dict(frame::unwrap(runtime::block_on(
      auth::poll_device_token(std::move(frontend_url), std::move(device_code), interval, timeout))));
}

PyObject* mint_demo_key(frame::Args& a) {
  auto backend_url = opt_text_arg(a, 0);
  // An unset TTL passes nullopt to auth::mint_demo_key.
  const auto ttl_hours = frame::opt_int_arg<std::uint32_t>(a, 1);
  return frame::to_py(frame::unwrap(runtime::block_on(auth::mint_demo_key(std::move(backend_url), ttl_hours))));
}

PyObject* mask_str(frame::Args& a) { return frame::to_py(auth::mask_str(frame::str_arg(a, 0))); }

PyObject* auth_config_dir(frame::Args&) { return path_text(auth::get_config_dir()); }
PyObject* auth_config_path(frame::Args&) { return path_text(auth::get_config_path()); }

// With no path argument, nullopt is passed on to auth::load_credentials.
PyObject* auth_load_credentials(frame::Args& a) {
  return text_dict(frame::unwrap(auth::load_credentials(frame::opt_path_arg(a, 0))));
}

PyObject* auth_store_credentials(frame::Args& a) { return store(a, &auth::store_credentials); }
PyObject* auth_store_credentials_atomic(frame::Args& a) { return store(a, &auth::store_credentials_atomic); }

PyObject* auth_load_user_env(frame::Args& a) {
  // The one bool argument is forwarded to auth::load_user_env_with as is.
  return text_dict(frame::unwrap(auth::load_user_env_with(frame::bool_arg(a, 0))));
}

PyObject* auth_load_user_config(frame::Args&) { return settings_dict(frame::unwrap(auth::load_user_config())); }

PyObject* auth_save_user_config(frame::Args& a) {
  // Saving replaces the whole file: None taken as the empty mapping would
  // wipe the user's settings and credentials, so it is refused here.
  if (a[0] == Py_None) {
    frame::raise(PyExc_ValueError, "unexpected type: 'NoneType' object cannot be converted to 'Mapping'");
  }
  // Converted only after the None check, so None never reaches settings_arg, which would take it
  // as empty.
  Settings settings;
  settings_arg(a, 0, settings);
  return done(auth::save_user_config(settings.map));
}

PyObject* auth_update_user_config(frame::Args& a) {
  // Unlike save, None is accepted here and converts to an empty mapping of updates.
  Settings updates;
  settings_arg(a, 0, updates);
  // The configuration returned by the update is converted back to a dict.
  return settings_dict(frame::unwrap(auth::update_user_config(updates.map)));
}

}  // namespace py_auth
