// Shared helpers for the data-record tests: table checks over the JSON
// reader, and a stand-in for a Python object read through records::Source.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json_text.hpp"
#include "records.hpp"

namespace record_test {

using records::Json;

inline Json J(std::string_view text) {
  auto r = json_text::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

// One reader case: `expect` is the record written back as compact text when
// it starts with '{', otherwise the reader's message.
struct Case {
  const char* input;
  const char* expect;
};

// Reads every input from a JSON value. A success must also give the same
// record from text, write a JSON value equal to its compact text, and read
// back from that value unchanged.
template <class T>
void check_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = records::from_json<T>(J(c.input));
    if (c.expect[0] != '{') {
      EXPECT_EQ(r.ok() ? std::string("<ok> ") + records::to_text(*r) : r.error().display(), c.expect);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(records::to_text(*r), c.expect);
    const Json v = records::to_json(*r);
    EXPECT_EQ(v, J(c.expect));
    auto back = records::from_json<T>(v);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(*back == *r);
    auto from_text = records::from_text<T>(c.input);
    ASSERT_TRUE(from_text.ok()) << from_text.error().display();
    EXPECT_TRUE(*from_text == *r);
  }
}

// A Python-like object: None, a scalar, a list, a dict whose keys may be
// non-text and keep insertion order, or an object with no JSON form.
struct Py {
  enum class Kind { None, Scalar, List, Dict, Opaque };
  using Key = std::variant<std::string, long long>;

  Kind kind = Kind::None;
  Json scalar;
  std::vector<Py> items;
  std::vector<std::pair<Key, Py>> entries;
  std::string opaque_type;

  std::string type_name() const {
    switch (kind) {
      case Kind::None: return "NoneType";
      case Kind::List: return "list";
      case Kind::Dict: return "dict";
      case Kind::Opaque: return opaque_type;
      case Kind::Scalar: break;
    }
    if (scalar.is_string()) return "str";
    if (scalar.is_boolean()) return "bool";
    if (scalar.is_number_float()) return "float";
    return "int";
  }
};

inline Py none() { return {}; }
inline Py val(Json v) {
  Py p;
  p.kind = Py::Kind::Scalar;
  p.scalar = std::move(v);
  return p;
}
inline Py list(std::vector<Py> items) {
  Py p;
  p.kind = Py::Kind::List;
  p.items = std::move(items);
  return p;
}
inline Py dict(std::vector<std::pair<Py::Key, Py>> entries) {
  Py p;
  p.kind = Py::Kind::Dict;
  p.entries = std::move(entries);
  return p;
}
inline Py opaque(std::string type) {
  Py p;
  p.kind = Py::Kind::Opaque;
  p.opaque_type = std::move(type);
  return p;
}

class PySource final : public records::Source {
 public:
  explicit PySource(const Py& o) : o_(o) {}
  bool is_null() override { return o_.kind == Py::Kind::None; }
  bool read_json(Json& out, std::string& e) override { return convert(o_, out, e); }
  bool read_seq(records::FnRef<bool(Source&, std::string&)> each, std::string& e) override {
    if (o_.kind != Py::Kind::List) return e = cannot_convert(o_, "Sequence"), false;
    for (const auto& item : o_.items) {
      PySource s(item);
      if (!each(s, e)) return false;
    }
    return true;
  }
  bool read_map(records::FnRef<bool(std::string_view, Source&, std::string&)> each, std::string& e) override {
    if (o_.kind != Py::Kind::Dict) return e = cannot_convert(o_, "Mapping"), false;
    for (const auto& [key, value] : o_.entries) {
      const auto* k = std::get_if<std::string>(&key);
      if (!k) return e = std::string(records::kKeyNotText), false;
      PySource s(value);
      if (!each(*k, s, e)) return false;
    }
    return true;
  }

 private:
  static std::string cannot_convert(const Py& o, std::string_view target) {
    std::string s = "'";
    s += o.type_name();
    s += "' object cannot be converted to '";
    s += target;
    s += '\'';
    return s;
  }
  static bool convert(const Py& o, Json& out, std::string& e) {
    switch (o.kind) {
      case Py::Kind::None: out = nullptr; return true;
      case Py::Kind::Scalar: out = o.scalar; return true;
      case Py::Kind::Opaque: return e = "unsupported type " + o.opaque_type, false;
      case Py::Kind::List:
        out = Json::array();
        for (const auto& item : o.items)
          if (!convert(item, out.emplace_back(), e)) return false;
        return true;
      case Py::Kind::Dict:
        out = Json::object();
        for (const auto& [key, value] : o.entries) {
          const auto* k = std::get_if<std::string>(&key);
          if (!k) return e = std::string(records::kKeyNotText), false;
          if (!convert(value, out[*k], e)) return false;
        }
        return true;
    }
    return false;
  }
  const Py& o_;
};

// A source over a JSON value, for round trips through the source reader.
class JsonSource final : public records::Source {
 public:
  explicit JsonSource(const Json& v) : v_(v) {}
  bool is_null() override { return v_.is_null(); }
  bool read_json(Json& out, std::string&) override {
    out = v_;
    return true;
  }
  bool read_seq(records::FnRef<bool(Source&, std::string&)> each, std::string& e) override {
    if (!v_.is_array()) return e = "not a sequence", false;
    for (const auto& item : v_) {
      JsonSource s(item);
      if (!each(s, e)) return false;
    }
    return true;
  }
  bool read_map(records::FnRef<bool(std::string_view, Source&, std::string&)> each, std::string& e) override {
    if (!v_.is_object()) return e = "not a mapping", false;
    for (const auto& [k, item] : v_.items()) {
      JsonSource s(item);
      if (!each(k, s, e)) return false;
    }
    return true;
  }

 private:
  const Json& v_;
};

template <class T>
std::string source_outcome(const Py& o) {
  PySource src(o);
  auto r = records::from_source<T>(src);
  return r.ok() ? records::to_text(*r) : r.error().display();
}

}  // namespace record_test
