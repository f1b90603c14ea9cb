// Binding of call arguments to a text signature, with the interpreter's
// binding error texts. The common call (positional arguments only, within the
// signature's range) takes the short path in Args::bind; keywords, defaults
// after keywords and every error text live in the out-of-line general path.
#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "frame.hpp"

namespace frame {
namespace {

// Trims only the space character at both ends; tabs and other whitespace stay part of the text, so
// "(\ta)" fails the parameter name check.
std::string_view strip(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Accepts ASCII letters and underscore anywhere and digits after the first character; an empty
// name or any non-ASCII character is refused.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The default values that text signatures use: None, True, False, integers,
// floats and double-quoted strings without escapes.
Ref parse_default(std::string_view text) {
  if (text == "None") return Ref::borrow(Py_None);
  if (text == "True") return Ref::borrow(Py_True);
  if (text == "False") return Ref::borrow(Py_False);
  // A quoted default becomes a str with its body taken literally; a quote or backslash inside is
  // refused rather than unescaped, so "\"r\"" gives 'r' and "\"a\\n\"" throws.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    const std::string_view body = text.substr(1, text.size() - 2);
    if (body.find_first_of("\"\\") != std::string_view::npos) {
      throw std::invalid_argument(fmt::format("unsupported default {}", text));
    }
    return check_ref(to_py(body));
  }
  // Copied into a std::string so that strtod and PyLong_FromString get a terminated buffer.
  const std::string s(text);
  // A '.', 'e' or 'E' anywhere selects float parsing: "1e3" gives 1000.0 and "10" gives an int.
  // Both branches require the whole text to be consumed, so "1.5x" falls through to the throw.
  if (s.find_first_of(".eE") != std::string::npos) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size()) return check_ref(PyFloat_FromDouble(v));
  } else {
    char* end = nullptr;
    Ref v = Ref::steal(PyLong_FromString(s.c_str(), &end, 10));
    if (v && end == s.c_str() + s.size()) return v;
    // Clears the interpreter error from a failed integer parse so that only the C++
    // invalid_argument escapes.
    PyErr_Clear();
  }
  throw std::invalid_argument(fmt::format("unsupported default {}", text));
}

// Interned names let bind_general match a keyword by pointer identity before falling back to a
// string comparison.
PyObject* intern(std::string_view name) {
  PyObject* s = check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  PyUnicode_InternInPlace(&s);
  return s;  // kept for the life of the process, like the signature
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// The view points into the string object's UTF-8 buffer and lives as long as the object does. An
// unencodable name becomes "?" with its error cleared, so an error message can still be built.
std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return {p, static_cast<std::size_t>(n)};
}

// Returns false so that the binder's paths can set the TypeError and report failure in one return
// statement.
bool set_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

}  // namespace

// Items are split at every comma with no quoting, so a default cannot contain a comma. Example:
// "($self, path, mode=\"r\", *, flag=False)" gives 3 params, n_positional 2 and
// n_required_positional 1.
Signature Signature::parse(std::string_view text, std::string display) {
  text = strip(text);
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
    throw std::invalid_argument(fmt::format("malformed signature {}", text));
  }
  text = text.substr(1, text.size() - 2);

  Signature sig;
  sig.display = std::move(display);
  std::vector<std::string_view> items;
  // "()" and "( )" give no items; a trailing comma gives an empty last item, which is refused
  // below.
  if (!strip(text).empty()) {
    std::size_t pos = 0;
    while (true) {
      const std::size_t comma = text.find(',', pos);
      items.push_back(strip(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  bool keyword_only = false;
  bool seen_default = false;
  for (std::size_t idx = 0; idx < items.size(); ++idx) {
    const std::string_view item = items[idx];
    if (item.empty()) throw std::invalid_argument("empty parameter");
    // "$self" is skipped only as the first item; anywhere else it fails the identifier check.
    if (item == "$self" && idx == 0) continue;
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    // Only the flag is kept for "**name", not the name; with it, unknown keywords go into kwargs_
    // instead of failing.
    if (item.substr(0, 2) == "**") {
      if (!is_identifier(item.substr(2)) || idx + 1 != items.size()) {
        throw std::invalid_argument("**kwargs must be the last parameter");
      }
      sig.var_keyword = true;
      continue;
    }
    const std::size_t eq = item.find('=');
    const std::string_view name = strip(item.substr(0, eq));
    if (!is_identifier(name)) throw std::invalid_argument(fmt::format("bad parameter name {}", name));
    // Checked before the push, so params never exceeds kMaxParams.
    if (sig.params.size() == kMaxParams) throw std::invalid_argument("too many parameters");
    Param p;
    p.keyword_only = keyword_only;
    if (eq != std::string_view::npos) {
      p.default_value = parse_default(strip(item.substr(eq + 1))).release();
      // Only positional defaults forbid later required parameters: "(a=1, *, b)" parses, with b a
      // required keyword, while "(a=1, b)" throws.
      if (!keyword_only) seen_default = true;
    } else if (keyword_only) {
      sig.has_required_keyword = true;
    } else {
      if (seen_default) throw std::invalid_argument("required parameter after a default");
      ++sig.n_required_positional;
    }
    p.name = intern(name);
    // Parameters after "*" are not counted, so the positional ones always form the prefix
    // params[0..n_positional).
    if (!keyword_only) ++sig.n_positional;
    sig.params.push_back(p);
  }
  return sig;
}

// Valid only after a bind call has set sig_.
std::string_view Args::name(std::size_t i) const noexcept { return utf8(sig_->params[i].name); }

bool Args::bind_general(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  sig_ = &sig;
  const std::size_t total = sig.params.size();
  const std::size_t n = static_cast<std::size_t>(nargs);
  for (std::size_t i = 0; i < total; ++i) slots_[i] = nullptr;
  // Positional values beyond n_positional are not stored; they are reported after the keyword
  // checks.
  for (std::size_t i = 0; i < n && i < sig.n_positional; ++i) slots_[i] = args[i];

  // Keywords first, then the positional count, then what is missing: the
  // order in which the interpreter reports binding errors.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    std::size_t j = 0;
    while (j < total && sig.params[j].name != key) ++j;
    if (j == total) {
      for (j = 0; j < total; ++j) {
        // Reached only when no identical pointer matched; this pass catches an equal key that is a
        // separate string object.
        const int eq = PyUnicode_Compare(sig.params[j].name, key);
        // A result of -1 is also the plain "less than" answer, so only a set error marks a failed
        // comparison.
        if (eq == -1 && PyErr_Occurred()) return false;
        if (eq == 0) break;
      }
    }
    if (j == total) {
      if (!sig.var_keyword) {
        return set_type_error(fmt::format("{} got an unexpected keyword argument '{}'", sig.display, utf8(key)));
      }
      if (!kwargs_) {
        kwargs_ = Ref::steal(PyDict_New());
        if (!kwargs_) return false;
      }
      if (PyDict_SetItem(kwargs_.get(), key, value) < 0) return false;
      continue;
    }
    // A slot already filled by a positional argument or an earlier keyword gives "multiple
    // values": "(a)" called as f(1, a=2) fails here.
    if (slots_[j] != nullptr) {
      return set_type_error(fmt::format("{} got multiple values for argument '{}'", sig.display, utf8(key)));
    }
    slots_[j] = value;
  }

  // Example: "(a, b=1)" called with 3 positional arguments gives "takes from 1 to 2 positional
  // arguments but 3 were given". "was" occurs only when n_positional is 0 and one argument is
  // passed.
  if (n > sig.n_positional) {
    const char* verb = n == 1 ? "was" : "were";
    if (sig.n_required_positional == sig.n_positional) {
      return set_type_error(
          fmt::format("{} takes {} positional arguments but {} {} given", sig.display, sig.n_positional, n, verb));
    }
    return set_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", sig.display,
                                      sig.n_required_positional, sig.n_positional, n, verb));
  }

  // Missing positionals are reported on their own; missing keyword-only parameters are reported
  // only when no positional is missing, so "(a, *, b)" called with nothing names only 'a'.
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < sig.n_positional; ++i) {
    if (slots_[i] == nullptr && sig.params[i].default_value == nullptr) missing.push_back(utf8(sig.params[i].name));
  }
  const char* kind = "positional";
  if (missing.empty()) {
    kind = "keyword";
    for (std::size_t i = sig.n_positional; i < total; ++i) {
      if (slots_[i] == nullptr && sig.params[i].default_value == nullptr) {
        missing.push_back(utf8(sig.params[i].name));
      }
    }
  }
  if (!missing.empty()) {
    return set_type_error(fmt::format("{} missing {} required {} {}: {}", sig.display, missing.size(), kind,
                                      missing.size() == 1 ? "argument" : "arguments", quoted_names(missing)));
  }
  // Defaults are filled only after every check has passed; from here on every slot up to total is
  // non-null.
  for (std::size_t i = 0; i < total; ++i) {
    if (slots_[i] == nullptr) slots_[i] = sig.params[i].default_value;
  }
  return true;
}

bool Args::bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  // Without keywords, the tuple's own item array serves as the fast-call vector.
  if (nkw == 0) return bind(sig, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
  // Lay the call out as a fast call: positional values, then keyword values
  // in the order of a names tuple. `keep_` owns both for the call.
  Ref names = Ref::steal(PyTuple_New(nkw));
  Ref values = Ref::steal(PyTuple_New(nargs + nkw));
  if (!names || !values) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    PyObject* v = PyTuple_GET_ITEM(args, i);
    Py_INCREF(v);
    PyTuple_SET_ITEM(values.get(), i, v);
  }
  Py_ssize_t pos = 0;
  Py_ssize_t k = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Dict order sets the order of the names tuple; a non-string key fails before any binding, and
  // the Refs free both tuples.
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return set_type_error("keywords must be strings");
    Py_INCREF(key);
    PyTuple_SET_ITEM(names.get(), k, key);
    Py_INCREF(value);
    PyTuple_SET_ITEM(values.get(), nargs + k, value);
    ++k;
  }
  // slots_ point into `values`, so the pair is held in keep_; otherwise both tuples would be freed
  // when this function returns.
  Ref pair = Ref::steal(PyTuple_Pack(2, names.get(), values.get()));
  if (!pair) return false;
  keep_ = std::move(pair);
  return bind_general(sig, &PyTuple_GET_ITEM(values.get(), 0), nargs, names.get());
}

}  // namespace frame
