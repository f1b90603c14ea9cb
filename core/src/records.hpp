// The typed-record codec: one declarative field table per record drives
// reading from a JSON value or from text and writing to compact text, to a
// JSON value, or to any Sink (the bindings write Python dicts through one).
//
// Declaring a record, in its header:
//
//   struct ObjectiveSpec { data::ObjectiveKey key; ...; std::optional<double> target; };
//   const records::RecordDesc& record_desc(const ObjectiveSpec*);
//
// and in its .cpp, the table (declaration order = wire order):
//
//   const records::RecordDesc& record_desc(const ObjectiveSpec*) {
//     static constexpr records::FieldDesc kFields[] = {
//         records::req<&ObjectiveSpec::key>("key"),
//         records::dflt<&ObjectiveSpec::target>("target"),
//     };
//     static constexpr records::RecordDesc kDesc{"ObjectiveSpec", kFields};
//     return kDesc;
//   }
//
// Enumerations declare `const records::EnumDesc& enum_desc(E)` beside the
// enum, with the wire strings in declaration order (members numbered 0..N-1).
//
// Everything except the small per-type thunks is type-erased and compiled
// once in records.cpp, so a record costs a table, not a parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json_text.hpp"
#include "result.hpp"

namespace records {

using Json = nlohmann::json;
using json_text::ReadError;

// ------------------------------------------------------------ reader texts

// The reader's description of a value: null, boolean `true`, integer `-3`,
// floating point `2.5`, string "abc", sequence, map.
std::string describe(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view variant, std::string_view expected);
std::string no_variant_matched(std::string_view untagged_name);

// Appends `s` as a quoted debug literal: \" \\ \n \r \t \0 by name, other
// control characters (C0, DEL, C1) as \u{..}, every other character as it
// is, and each byte of an ill-formed UTF-8 sequence as \xNN, so the result
// is always valid UTF-8.
void append_debug_string(std::string& out, std::string_view s);
// The same escapes of control characters without the quotes, and with '"'
// and '\\' left as they are: server text made safe for a diagnostic line.
void append_control_escaped(std::string& out, std::string_view s);

// --------------------------------------------------------------- the sink

// Receives a written value in declaration order. Floats arrive as they are,
// non-finite ones included: the text and JSON sinks write null for them, a
// Python sink keeps them. A sink that can fail (the Python one) records its
// failure itself and ignores later calls.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_null() = 0;
  virtual void write_bool(bool v) = 0;
  virtual void write_i64(std::int64_t v) = 0;
  virtual void write_u64(std::uint64_t v) = 0;
  virtual void write_f64(double v) = 0;
  virtual void write_string(std::string_view v) = 0;
  // `size` is the number of members/elements that follow; for records that
  // leave absent fields out it is an upper bound.
  virtual void begin_object(std::size_t size) = 0;
  virtual void write_key(std::string_view key) = 0;
  // A record field's name as the key: text that lives as long as the
  // program, so that a sink may keep what it makes of it by its address.
  virtual void write_field_name(std::string_view name) { write_key(name); }
  virtual void end_object() = 0;
  virtual void begin_array(std::size_t size) = 0;
  virtual void end_array() = 0;
  // A field holding any JSON value.
  virtual void write_json(const Json& v) = 0;
  // True when the sink orders object keys by their bytes anyway: records
  // then write their fields in that order, so that it has nothing to sort.
  virtual bool sorted_keys() const { return false; }
};

// Compact JSON text into a string (appends).
class TextSink final : public Sink {
 public:
  explicit TextSink(std::string& out) noexcept : out_(out) {}
  void write_null() override;
  void write_bool(bool v) override;
  void write_i64(std::int64_t v) override;
  void write_u64(std::uint64_t v) override;
  void write_f64(double v) override;
  void write_string(std::string_view v) override;
  void begin_object(std::size_t size) override;
  void write_key(std::string_view key) override;
  void end_object() override;
  void begin_array(std::size_t size) override;
  void end_array() override;
  void write_json(const Json& v) override;

 private:
  void sep() {
    if (comma_) out_ += ',';
  }
  std::string& out_;
  bool comma_ = false;
};

// A JSON value (objects sorted by key, as every JSON value).
class JsonSink final : public Sink {
 public:
  JsonSink() = default;
  JsonSink(const JsonSink&) = delete;  // the builder refers to root_
  JsonSink& operator=(const JsonSink&) = delete;

  void write_null() override;
  void write_bool(bool v) override;
  void write_i64(std::int64_t v) override;
  void write_u64(std::uint64_t v) override;
  void write_f64(double v) override;
  void write_string(std::string_view v) override;
  void begin_object(std::size_t size) override;
  void write_key(std::string_view key) override;
  void end_object() override;
  void begin_array(std::size_t size) override;
  void end_array() override;
  void write_json(const Json& v) override;

  Json take() { return std::move(root_); }

 private:
  Json root_;
  json_text::ValueBuilder builder_{root_};
};

// ------------------------------------------------------------- the source

// A non-owning callable reference, for the callbacks of Source.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f) noexcept  // NOLINT: implicit from any callable, like a function pointer
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// A foreign value read in place, without first becoming a JSON value (the
// bindings read Python objects through one). Records are read from mappings
// only, key by key in the mapping's own order, and the values under keys that
// name no field are never looked at. Every method fails with the source's own
// conversion message; reading a value does not consume it.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool is_null() = 0;
  // The whole value as JSON (leaf fields are checked by their JSON readers).
  virtual bool read_json(Json& out, std::string& error) = 0;
  // Every element of a sequence, in order.
  virtual bool read_seq(FnRef<bool(Source& element, std::string& error)> each, std::string& error) = 0;
  // Every entry of a mapping, in its order; keys must be text.
  virtual bool read_map(FnRef<bool(std::string_view key, Source& value, std::string& error)> each,
                        std::string& error) = 0;
};

// What a source reports for a mapping key that is not text.
inline constexpr std::string_view kKeyNotText = "dict keys must have type str";

// ------------------------------------------------------- type-erased ops

struct TypeOps {
  bool (*read)(const Json& v, void* out, std::string& error);
  // Reads `v` into a fresh value and, only when that succeeds, moves it into
  // *out; on failure *out is untouched.
  bool (*assign)(const Json& v, void* out, std::string& error);
  bool (*read_text)(json_text::Cursor& c, void* out);
  bool (*read_source)(Source& src, void* out, std::string& error);
  void (*write)(Sink& s, const void* in);
  // Non-null for optional types: true when the value is absent.
  bool (*is_absent)(const void* in);
};

struct RecordDesc;

enum class Presence : std::uint8_t {
  // An absent key fails ("missing field"), in both forms.
  Required,
  // An absent key leaves the field empty; the array form must still fill
  // the position (a plain optional field).
  Optional,
  // An absent key, or the end of the array form, keeps the member's initial
  // value (the record's default).
  Defaulted,
};

struct FieldDesc {
  std::string_view name;
  std::string_view alias;  // empty: none
  Presence presence = Presence::Required;
  const TypeOps* ops = nullptr;
  void* (*member)(void* record) = nullptr;
  // Set for a flattened member: a record whose fields live in this record's
  // own object (read from the keys no other field takes).
  const RecordDesc* (*flat)() = nullptr;
  // Whether `flat` is set, for constant expressions (which cannot compare
  // the address of a function with null under every build).
  bool flattened = false;
};

struct RecordDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
  // Writers leave absent optional fields out instead of writing null.
  bool omit_absent = false;

  // Some field is flattened (fixed by the table, so said once).
  bool flattens = false;

  static constexpr std::size_t kMaxFields = 64;

  constexpr RecordDesc(std::string_view n, std::span<const FieldDesc> f, bool omit = false)
      : name(n), fields(f), omit_absent(omit) {
    if (f.size() > kMaxFields) throw "record has too many fields";  // compile-time error
    for (const auto& field : f) flattens = flattens || field.flattened;
  }

  // Array-form length below which the array is too short.
  constexpr std::size_t min_array_length() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].presence != Presence::Defaulted) n = i + 1;
    return n;
  }
  // The position a too-short array is reported at: the first field at or
  // after its end that cannot take a default. A defaulted field before a
  // required one counts as read, so [] for (defaulted, required) reports 1.
  constexpr std::size_t first_unfilled(std::size_t len) const {
    for (std::size_t i = len; i < fields.size(); ++i)
      if (fields[i].presence != Presence::Defaulted) return i;
    return fields.size();
  }
  constexpr bool has_flatten() const { return flattens; }
};

struct EnumDesc {
  std::string_view name;
  std::span<const std::string_view> wire;  // declaration order

  // "`a` or `b`", "one of `a`, `b`, `c`".
  std::string expected() const;
  // Index of the member with this wire string.
  std::optional<std::size_t> find(std::string_view s) const noexcept;
};

// Reads inside this scope report a too-long array form as "invalid length
// {n}, expected {fields} elements in sequence" instead of "... fewer
// elements in array": the wording of a value that was first buffered whole
// (an internally tagged choice reads its variant from such a buffer). Scopes
// nest; the setting is per thread.
class BufferedContentScope {
 public:
  BufferedContentScope() noexcept;
  ~BufferedContentScope();
  BufferedContentScope(const BufferedContentScope&) = delete;
  BufferedContentScope& operator=(const BufferedContentScope&) = delete;

 private:
  bool previous_;
};

// A record's fields in the byte order of their names.
struct FieldOrder {
  std::uint8_t index[RecordDesc::kMaxFields];
};
FieldOrder sorted_field_order(const RecordDesc& d);

// Type-erased workers (records.cpp).
bool read_record(const RecordDesc& d, const Json& v, void* out, std::string& error);
bool read_record_text(const RecordDesc& d, json_text::Cursor& c, void* out);
bool read_record_source(const RecordDesc& d, Source& src, void* out, std::string& error);
void write_record(const RecordDesc& d, Sink& s, const void* in);
// The members of a record without the enclosing braces, for a writer that
// puts further keys (a tag) into the same object; `member_count` is what to
// announce to begin_object for them.
void write_record_fields(const RecordDesc& d, Sink& s, const void* in);
std::size_t record_member_count(const RecordDesc& d);

// Writes the fields in `order` (flattened members still write theirs in
// declaration order, at their place).
void write_record(const RecordDesc& d, Sink& s, const void* in, const FieldOrder& order);
bool read_enum(const EnumDesc& d, const Json& v, std::size_t& index, std::string& error);

// ------------------------------------------------------------- codecs

template <class T, class = void>
struct Codec;  // defined for every value type a field may hold

namespace detail {

template <class T>
bool read_text_via_value(json_text::Cursor& c, T& out) {
  Json v;
  if (!c.parse_value(v)) return false;
  std::string e;
  if (!Codec<T>::read(v, out, e)) return c.fail(std::move(e));
  return true;
}

template <class T>
bool read_source_via_json(Source& src, T& out, std::string& e) {
  Json v;
  return src.read_json(v, e) && Codec<T>::read(v, out, e);
}

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(record_desc(static_cast<const T*>(nullptr)))>> : std::true_type {};

template <class T, class = void>
struct is_untagged : std::false_type {};
template <class T>
struct is_untagged<T, std::void_t<decltype(untagged_name(static_cast<const T*>(nullptr)))>> : std::true_type {};

template <class T, class = void>
struct is_enum_with_desc : std::false_type {};
template <class T>
struct is_enum_with_desc<T, std::enable_if_t<std::is_enum_v<T>, std::void_t<decltype(enum_desc(T{}))>>>
    : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

std::string integer_text(std::int64_t v);
std::string integer_text(std::uint64_t v);

}  // namespace detail

template <>
struct Codec<std::string> {
  static bool read(const Json& v, std::string& out, std::string& e) {
    if (!v.is_string()) return e = invalid_type(v, "a string"), false;
    out = v.get_ref<const std::string&>();
    return true;
  }
  static bool read_text(json_text::Cursor& c, std::string& out) { return detail::read_text_via_value(c, out); }
  static bool read_source(Source& src, std::string& out, std::string& e) { return detail::read_source_via_json(src, out, e); }
  static void write(Sink& s, const std::string& v) { s.write_string(v); }
};

template <>
struct Codec<bool> {
  static bool read(const Json& v, bool& out, std::string& e) {
    if (!v.is_boolean()) return e = invalid_type(v, "a boolean"), false;
    out = v.get<bool>();
    return true;
  }
  static bool read_text(json_text::Cursor& c, bool& out) { return detail::read_text_via_value(c, out); }
  static bool read_source(Source& src, bool& out, std::string& e) { return detail::read_source_via_json(src, out, e); }
  static void write(Sink& s, bool v) { s.write_bool(v); }
};

template <>
struct Codec<double> {
  static bool read(const Json& v, double& out, std::string& e) {
    if (!v.is_number()) return e = invalid_type(v, "f64"), false;
    out = v.get<double>();  // integers convert
    return true;
  }
  static bool read_text(json_text::Cursor& c, double& out) { return detail::read_text_via_value(c, out); }
  static bool read_source(Source& src, double& out, std::string& e) { return detail::read_source_via_json(src, out, e); }
  static void write(Sink& s, double v) { s.write_f64(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool read(const Json& v, T& out, std::string& e) {
    constexpr std::string_view name = detail::integer_name<T>();
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return e = invalid_value(detail::integer_text(u), name), false;
      out = static_cast<T>(u);
      return true;
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return e = invalid_value(detail::integer_text(i), name), false;
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return e = invalid_value(detail::integer_text(i), name), false;
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return e = invalid_value(detail::integer_text(i), name), false;
      }
      out = static_cast<T>(i);
      return true;
    }
    return e = invalid_type(v, name), false;
  }
  static bool read_text(json_text::Cursor& c, T& out) { return detail::read_text_via_value(c, out); }
  static bool read_source(Source& src, T& out, std::string& e) { return detail::read_source_via_json(src, out, e); }
  static void write(Sink& s, T v) {
    if constexpr (std::is_signed_v<T>)
      s.write_i64(static_cast<std::int64_t>(v));
    else
      s.write_u64(static_cast<std::uint64_t>(v));
  }
};

// Any JSON value, null included.
template <>
struct Codec<Json> {
  static bool read(const Json& v, Json& out, std::string&) {
    out = v;
    return true;
  }
  static bool read_text(json_text::Cursor& c, Json& out) { return c.parse_value(out); }
  static bool read_source(Source& src, Json& out, std::string& e) { return src.read_json(out, e); }
  static void write(Sink& s, const Json& v) { s.write_json(v); }
};

// Null or absent reads as nothing.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Json& v, std::optional<T>& out, std::string& e) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(v, out.emplace(), e);
  }
  static bool read_text(json_text::Cursor& c, std::optional<T>& out) {
    if (c.peek_token() == 'n') {
      Json v;
      if (!c.parse_value(v)) return false;
      out.reset();
      return true;
    }
    return Codec<T>::read_text(c, out.emplace());
  }
  static bool read_source(Source& src, std::optional<T>& out, std::string& e) {
    if (src.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read_source(src, out.emplace(), e);
  }
  static void write(Sink& s, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(s, *v);
    else
      s.write_null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const Json& v, std::vector<T>& out, std::string& e) {
    if (!v.is_array()) return e = invalid_type(v, "a sequence"), false;
    const auto& arr = v.get_ref<const Json::array_t&>();
    out.clear();
    out.reserve(arr.size());
    for (const auto& item : arr)
      if (!Codec<T>::read(item, out.emplace_back(), e)) return false;
    return true;
  }
  static bool read_text(json_text::Cursor& c, std::vector<T>& out) {
    if (c.peek_token() != '[') return detail::read_text_via_value(c, out);
    if (!c.begin_array()) return false;
    out.clear();
    for (;;) {
      const int r = c.next_element();
      if (r < 0) return false;
      if (r == 0) return true;
      if (!Codec<T>::read_text(c, out.emplace_back())) return false;
    }
  }
  static bool read_source(Source& src, std::vector<T>& out, std::string& e) {
    out.clear();
    return src.read_seq([&](Source& item, std::string& ie) { return Codec<T>::read_source(item, out.emplace_back(), ie); },
                        e);
  }
  static void write(Sink& s, const std::vector<T>& v) {
    s.begin_array(v.size());
    for (const auto& item : v) Codec<T>::write(s, item);
    s.end_array();
  }
};

// Maps held in records (metadata, scores...). A key repeated in text keeps
// its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(const Json& v, std::map<std::string, T>& out, std::string& e) {
    if (!v.is_object()) return e = invalid_type(v, "a map"), false;
    out.clear();
    for (const auto& [k, item] : v.get_ref<const Json::object_t&>()) {
      auto it = out.emplace_hint(out.end(), k, T{});
      if (!Codec<T>::read(item, it->second, e)) return false;
    }
    return true;
  }
  // Member by member, with no JSON value of the whole map in between: a
  // large map would otherwise be held twice.
  static bool read_text(json_text::Cursor& c, std::map<std::string, T>& out) {
    if (c.peek_token() != '{') return detail::read_text_via_value(c, out);
    if (!c.begin_object()) return false;
    out.clear();
    std::string key;
    for (;;) {
      const int r = c.next_key(key);
      if (r < 0) return false;
      if (r == 0) return true;
      if (!Codec<T>::read_text(c, out.insert_or_assign(std::move(key), T{}).first->second)) return false;
    }
  }
  static bool read_source(Source& src, std::map<std::string, T>& out, std::string& e) {
    out.clear();
    return src.read_map(
        [&](std::string_view k, Source& item, std::string& ie) {
          return Codec<T>::read_source(item, out.insert_or_assign(std::string(k), T{}).first->second, ie);
        },
        e);
  }
  static void write(Sink& s, const std::map<std::string, T>& v) {
    s.begin_object(v.size());
    for (const auto& [k, item] : v) {
      s.write_key(k);
      Codec<T>::write(s, item);
    }
    s.end_object();
  }
};

template <class E>
struct Codec<E, std::enable_if_t<detail::is_enum_with_desc<E>::value>> {
  static bool read(const Json& v, E& out, std::string& e) {
    std::size_t i = 0;
    if (!read_enum(enum_desc(E{}), v, i, e)) return false;
    out = static_cast<E>(i);
    return true;
  }
  static bool read_text(json_text::Cursor& c, E& out) { return detail::read_text_via_value(c, out); }
  static bool read_source(Source& src, E& out, std::string& e) { return detail::read_source_via_json(src, out, e); }
  static void write(Sink& s, E v) { s.write_string(enum_desc(E{}).wire[static_cast<std::size_t>(v)]); }
};

template <class R>
struct Codec<R, std::enable_if_t<detail::is_record<R>::value>> {
  static const RecordDesc& desc() { return record_desc(static_cast<const R*>(nullptr)); }
  static bool read(const Json& v, R& out, std::string& e) { return read_record(desc(), v, &out, e); }
  static bool read_text(json_text::Cursor& c, R& out) { return read_record_text(desc(), c, &out); }
  static bool read_source(Source& src, R& out, std::string& e) { return read_record_source(desc(), src, &out, e); }
  static void write(Sink& s, const R& v) {
    if (s.sorted_keys()) {
      static const FieldOrder order = sorted_field_order(desc());
      write_record(desc(), s, &v, order);
    } else {
      write_record(desc(), s, &v);
    }
  }
};

// An untagged choice: a struct whose `value` member is a std::variant, with
// `std::string_view untagged_name(const T*)` declared beside it. It is
// written as its active alternative alone; reading tries the alternatives in
// declaration order and keeps the first that reads.
template <class U>
struct Codec<U, std::enable_if_t<detail::is_untagged<U>::value>> {
  using Variant = decltype(U::value);

  static bool read(const Json& v, U& out, std::string& e) {
    if (try_read(v, out, std::make_index_sequence<std::variant_size_v<Variant>>{})) return true;
    e = no_variant_matched(untagged_name(static_cast<const U*>(nullptr)));
    return false;
  }
  static bool read_text(json_text::Cursor& c, U& out) { return detail::read_text_via_value(c, out); }
  static bool read_source(Source& src, U& out, std::string& e) { return detail::read_source_via_json(src, out, e); }
  static void write(Sink& s, const U& v) {
    std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write(s, alt); }, v.value);
  }

 private:
  template <std::size_t... I>
  static bool try_read(const Json& v, U& out, std::index_sequence<I...>) {
    return (try_one<I>(v, out) || ...);
  }
  template <std::size_t I>
  static bool try_one(const Json& v, U& out) {
    std::variant_alternative_t<I, Variant> alt{};
    std::string ignored;  // only the untagged message is reported
    if (!Codec<decltype(alt)>::read(v, alt, ignored)) return false;
    out.value.template emplace<I>(std::move(alt));
    return true;
  }
};

// ------------------------------------------------------- field tables

namespace detail {

template <class T>
bool erased_read(const Json& v, void* out, std::string& e) {
  return Codec<T>::read(v, *static_cast<T*>(out), e);
}
template <class T>
bool erased_assign(const Json& v, void* out, std::string& e) {
  T fresh{};
  if (!Codec<T>::read(v, fresh, e)) return false;
  *static_cast<T*>(out) = std::move(fresh);
  return true;
}
template <class T>
bool erased_read_text(json_text::Cursor& c, void* out) {
  return Codec<T>::read_text(c, *static_cast<T*>(out));
}
template <class T>
bool erased_read_source(Source& src, void* out, std::string& e) {
  return Codec<T>::read_source(src, *static_cast<T*>(out), e);
}
template <class T>
void erased_write(Sink& s, const void* in) {
  Codec<T>::write(s, *static_cast<const T*>(in));
}
template <class T>
struct absent_fn {
  static constexpr bool (*value)(const void*) = nullptr;
};
template <class T>
struct absent_fn<std::optional<T>> {
  static bool check(const void* in) { return !static_cast<const std::optional<T>*>(in)->has_value(); }
  static constexpr bool (*value)(const void*) = &check;
};

template <class T>
inline constexpr TypeOps type_ops{&erased_read<T>,   &erased_assign<T>, &erased_read_text<T>, &erased_read_source<T>,
                                  &erased_write<T>, absent_fn<T>::value};

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using record = C;
  using type = T;
};

template <auto M>
void* member_of(void* r) {
  using C = typename member_traits<decltype(M)>::record;
  return &(static_cast<C*>(r)->*M);
}

template <auto M>
const RecordDesc* flat_desc() {
  using T = typename member_traits<decltype(M)>::type;
  return &Codec<T>::desc();
}

template <auto M>
constexpr FieldDesc make_field(std::string_view name, std::string_view alias, Presence p) {
  using T = typename member_traits<decltype(M)>::type;
  return FieldDesc{name, alias, p, &type_ops<T>, &member_of<M>, nullptr};
}

}  // namespace detail

// A required field: an absent key fails.
template <auto M>
constexpr FieldDesc req(std::string_view name, std::string_view alias = {}) {
  return detail::make_field<M>(name, alias, Presence::Required);
}
// A plain optional field (std::optional member): absent in the object form
// reads as nothing; the array form must fill its position.
template <auto M>
constexpr FieldDesc opt(std::string_view name, std::string_view alias = {}) {
  return detail::make_field<M>(name, alias, Presence::Optional);
}
// A field with a default (the member's initial value), in both forms.
template <auto M>
constexpr FieldDesc dflt(std::string_view name, std::string_view alias = {}) {
  return detail::make_field<M>(name, alias, Presence::Defaulted);
}
// A record member whose fields are read from and written into the enclosing
// object. A record with such a field has no array form.
template <auto M>
constexpr FieldDesc flat() {
  using T = typename detail::member_traits<decltype(M)>::type;
  return FieldDesc{{}, {}, Presence::Defaulted, &detail::type_ops<T>, &detail::member_of<M>, &detail::flat_desc<M>,
                   true};
}

// ------------------------------------------------------------ entry points

template <class T>
Result<T, ReadError> from_json(const Json& v) {
  T out{};
  std::string e;
  if (!Codec<T>::read(v, out, e)) return err(ReadError{std::move(e), 0, 0});
  return out;
}

// Reads from text with object members in text order: a key given twice is a
// "duplicate field". Errors carry the line and column where reading stopped.
template <class T>
Result<T, ReadError> from_text(std::string_view text) {
  T out{};
  json_text::Cursor c(text);
  if (!Codec<T>::read_text(c, out) || !c.expect_end()) return err(c.take_error());
  return out;
}

// Reads from a foreign value (a Python mapping, through the bindings).
template <class T>
Result<T, ReadError> from_source(Source& src) {
  T out{};
  std::string e;
  if (!Codec<T>::read_source(src, out, e)) return err(ReadError{std::move(e), 0, 0});
  return out;
}

template <class T>
void write(Sink& s, const T& v) {
  Codec<T>::write(s, v);
}

template <class T>
void append_text(std::string& out, const T& v) {
  TextSink s(out);
  Codec<T>::write(s, v);
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  append_text(out, v);
  return out;
}

template <class T>
Json to_json(const T& v) {
  JsonSink s;
  Codec<T>::write(s, v);
  return s.take();
}

}  // namespace records
