/*
 * The type-erased half of the record codec: the reader's error texts, the compact-text and JSON
 * sinks, enum lookup, and the table-driven readers and writers. Each record reader walks a
 * RecordDesc's field table and marks the positions it has seen, so repeats and missing required
 * fields can be reported. It hands each value to that field's TypeOps. Flattened members are read
 * after the outer fields, from keys no outer field takes, and they are written inline at their
 * place. A thread-local flag set by BufferedContentScope changes only the wording of one
 * too-long-array error.
 */
#include "records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "text.hpp"

namespace records {

// ------------------------------------------------------------ reader texts

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Digits are gathered low to high and then emitted in reverse, in lower case with no leading
// zeros. Zero gives "0" because the loop body runs once, and eight slots hold any 32-bit value.
void append_hex(std::string& out, std::uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 15];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// Works on whole characters: a multi-byte character is copied unless it is
// one of the C1 controls (U+0080..U+009F). A continuation byte in 0x80..0x9F
// ends many other characters (Cyrillic U+0440 is D1 80, and most CJK and
// emoji hold one), so bytes are never judged one at a time. A byte that
// starts no valid character cannot be copied into text that must stay UTF-8;
// each is written as \xNN.
void append_escaped(std::string& out, std::string_view s, bool quoting) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      std::size_t next = i;
      char32_t c = 0;
      // decode_next works on a copy of i, so after a failure only the lead byte is escaped and the
      // next byte gets its own chance to start a character.
      if (!text::decode_next(s, next, c)) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
        ++i;
        continue;
      }
      if (c <= 0x9F) {
        out += "\\u{";
        append_hex(out, c);
        out += '}';
      } else {
        out.append(s.data() + i, next - i);
      }
      i = next;
      continue;
    }
    switch (b) {
      case '"': out += quoting ? "\\\"" : "\""; break;
      case '\\': out += quoting ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\u{";
          append_hex(out, b);
          out += '}';
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
}

}  // namespace

void append_debug_string(std::string& out, std::string_view s) {
  // Quoted, with the escapes of a debug rendering.
  out += '"';
  append_escaped(out, s, true);
  out += '"';
}

void append_control_escaped(std::string& out, std::string_view s) { append_escaped(out, s, false); }

namespace detail {
std::string integer_text(std::int64_t v) {
  // Twenty-four bytes hold any 64-bit integer in decimal with its sign, so to_chars always has
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return "integer `" + std::string(buf, r.ptr) + "`";
}
std::string integer_text(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return "integer `" + std::string(buf, r.ptr) + "`";
}
}  // namespace detail

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return detail::integer_text(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return detail::integer_text(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string s = "floating point `";
      json_text::append_float(s, v.get<double>());
      s += '`';
      return s;
    }
    case Json::value_t::string: {
      std::string s = "string ";
      append_debug_string(s, v.get_ref<const std::string&>());
      return s;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Types not listed above, such as binary or discarded values, are also described as null.
    default:
      return "null";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  std::string s = "invalid type: ";
  s += describe(v);
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string s = "invalid value: ";
  s += unexpected;
  s += ", expected ";
  s += expected;
  return s;
}

// For example, (3, "fewer elements in array") gives "invalid length 3, expected fewer elements in
// array".
std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  s += std::to_string(n);
  s += ", expected ";
  s += expected;
  return s;
}

std::string missing_field(std::string_view name) {
  std::string s = "missing field `";
  s += name;
  s += '`';
  return s;
}

std::string duplicate_field(std::string_view name) {
  std::string s = "duplicate field `";
  s += name;
  s += '`';
  return s;
}

std::string unknown_variant(std::string_view variant, std::string_view expected) {
  // The variant is the reader's input (often a server's answer): quoted with
  // its control characters escaped, as a refused string value is.
  std::string s = "unknown variant `";
  append_control_escaped(s, variant);
  s += "`, expected ";
  s += expected;
  return s;
}

std::string no_variant_matched(std::string_view untagged_name) {
  std::string s = "data did not match any variant of untagged enum ";
  s += untagged_name;
  return s;
}

// ------------------------------------------------------------- sinks

void TextSink::write_null() {
  // Every value and key calls sep() first. comma_ is true after a finished value and false right
  // after an opening bracket or a key, so commas fall only between members: {"a":1,"b":[2,3]}.
  sep();
  out_ += "null";
  comma_ = true;
}
void TextSink::write_bool(bool v) {
  sep();
  out_ += v ? "true" : "false";
  comma_ = true;
}
void TextSink::write_i64(std::int64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
}
void TextSink::write_u64(std::uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
}
void TextSink::write_f64(double v) {
  sep();
  json_text::append_float(out_, v);
  comma_ = true;
}
void TextSink::write_string(std::string_view v) {
  sep();
  json_text::append_quoted(out_, v);
  comma_ = true;
}
void TextSink::begin_object(std::size_t) {
  sep();
  out_ += '{';
  comma_ = false;
}
void TextSink::write_key(std::string_view key) {
  sep();
  json_text::append_quoted(out_, key);
  out_ += ':';
  comma_ = false;
}
void TextSink::end_object() {
  // A closing bracket takes no separator. comma_ is set afterwards so that the next sibling gets
  // its comma.
  out_ += '}';
  comma_ = true;
}
void TextSink::begin_array(std::size_t) {
  sep();
  out_ += '[';
  comma_ = false;
}
void TextSink::end_array() {
  out_ += ']';
  comma_ = true;
}
void TextSink::write_json(const Json& v) {
  sep();
  json_text::append_compact(out_, v);
  comma_ = true;
}

void JsonSink::write_null() { builder_.null(); }
void JsonSink::write_bool(bool v) { builder_.boolean(v); }
void JsonSink::write_i64(std::int64_t v) { builder_.integer(v); }
void JsonSink::write_u64(std::uint64_t v) { builder_.unsigned_integer(v); }
void JsonSink::write_f64(double v) {
  // JSON has no form for NaN or infinity, so they become null, as the Sink contract states for
  // this sink.
  if (std::isfinite(v))
    builder_.floating(v);
  else
    builder_.null();
}
void JsonSink::write_string(std::string_view v) { builder_.string(v); }
void JsonSink::begin_object(std::size_t) { builder_.begin_object(); }
void JsonSink::write_key(std::string_view key) { builder_.key(key); }
void JsonSink::end_object() { builder_.end_object(); }
void JsonSink::begin_array(std::size_t size) { builder_.begin_array(size); }
void JsonSink::end_array() { builder_.end_array(); }
void JsonSink::write_json(const Json& v) { builder_.value(v); }

// ------------------------------------------------------------- enums

std::string EnumDesc::expected() const {
  std::string s;
  auto tick = [&](std::string_view w) {
    s += '`';
    s += w;
    s += '`';
  };
  // One member gives `a`, two give `a` or `b`, and three or more give one of `a`, `b`, `c`. An
  // empty table yields a sentence in place of a list.
  switch (wire.size()) {
    case 0:
      return "there are no variants";
    case 1:
      tick(wire[0]);
      return s;
    case 2:
      tick(wire[0]);
      s += " or ";
      tick(wire[1]);
      return s;
    default:
      s = "one of ";
      for (std::size_t i = 0; i < wire.size(); ++i) {
        if (i) s += ", ";
        tick(wire[i]);
      }
      return s;
  }
}

std::optional<std::size_t> EnumDesc::find(std::string_view s) const noexcept {
  // A linear scan in which the first matching entry wins. A repeated wire string could therefore
  // never decode to its later index.
  for (std::size_t i = 0; i < wire.size(); ++i)
    if (wire[i] == s) return i;
  return std::nullopt;
}

bool read_enum(const EnumDesc& d, const Json& v, std::size_t& index, std::string& e) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    const auto i = d.find(s);
    if (!i) return e = unknown_variant(s, d.expected()), false;
    index = *i;
    return true;
  }
  if (v.is_object()) {
    // The single-key map form: {"member": null}.
    const auto& obj = v.get_ref<const Json::object_t&>();
    // The key count is checked before any key is looked up, so {} and {"a":null,"b":null} both
    // give this error.
    if (obj.size() != 1) return e = invalid_value("map", "map with a single key"), false;
    const auto& [key, value] = *obj.begin();
    const auto i = d.find(key);
    if (!i) return e = unknown_variant(key, d.expected()), false;
    // Members carry no data, so the value under the key must be null. {"a": 1} fails as "invalid
    // type: integer `1`, expected unit".
    if (!value.is_null()) return e = invalid_type(value, "unit"), false;
    index = *i;
    return true;
  }
  e = invalid_type(v, "string or map");
  return false;
}

// ------------------------------------------------------------- records

namespace {

const FieldDesc* find_field(const RecordDesc& d, std::string_view key, std::size_t& index) {
  // Flattened entries have no name and are skipped. A key matches a name or a non-empty alias, the
  // first table entry wins, and `index` is written only on a match.
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    if (f.flat) continue;
    if (f.name == key || (!f.alias.empty() && f.alias == key)) {
      index = i;
      return &f;
    }
  }
  return nullptr;
}

std::string struct_expectation(const RecordDesc& d) {
  std::string s = "struct ";
  s += d.name;
  return s;
}

std::string struct_length_expectation(const RecordDesc& d) {
  std::string s = "struct ";
  s += d.name;
  s += " with ";
  s += std::to_string(d.fields.size());
  // For example, two fields give "struct Foo with 2 elements".
  s += d.fields.size() == 1 ? " element" : " elements";
  return s;
}

// Object form. `outer`, when set, is the record that flattens this one: keys
// that are its own fields are not offered here.
bool read_object(const RecordDesc& d, const Json::object_t& obj, void* out, std::string& e,
                 const RecordDesc* outer) {
  // The RecordDesc constructor refuses more than kMaxFields fields, so every field index fits this
  // array.
  bool seen[RecordDesc::kMaxFields] = {};
  std::size_t i = 0, j = 0;
  for (const auto& [key, value] : obj) {
    const FieldDesc* f = find_field(d, key, i);
    // Keys that name no field are ignored without being read.
    if (!f) continue;
    // Inside a flattened member, a key that the enclosing record also names is left to that
    // record, so the key fills only the outer field.
    if (outer && find_field(*outer, key, j)) continue;
    // A field and its alias are one field met twice. Each value is read
    // when its key is visited, so when the first of the two (in key order)
    // holds a bad value, that value's error is reported, not the duplicate:
    // the first failure ends a read, whatever comes later.
    if (seen[i]) return e = duplicate_field(f->name), false;
    seen[i] = true;
    // Each value is read straight into the caller's record, so a failure midway leaves earlier
    // fields already written.
    if (!f->ops->read(value, f->member(out), e)) return false;
  }
  // Flattened members are read after every key, from the same object, passing this record as
  // `outer`. A required field never seen fails with the first one in table order.
  for (std::size_t k = 0; k < d.fields.size(); ++k) {
    const FieldDesc& f = d.fields[k];
    if (f.flat) {
      if (!read_object(*f.flat(), obj, f.member(out), e, &d)) return false;
    } else if (!seen[k] && f.presence == Presence::Required) {
      return e = missing_field(f.name), false;
    }
  }
  return true;
}

thread_local bool t_buffered_content = false;

std::string too_long_expectation(std::size_t fields) {
  if (!t_buffered_content) return "fewer elements in array";
  // With the flag set, 3 fields give "3 elements in sequence" and 1 gives "1 element in sequence".
  return std::to_string(fields) + (fields == 1 ? " element in sequence" : " elements in sequence");
}

bool read_array(const RecordDesc& d, const Json::array_t& arr, void* out, std::string& e) {
  const std::size_t n = d.fields.size();
  const std::size_t len = arr.size();
  // Elements are read before the length is judged, so a bad element's error wins over a too-long
  // error. Elements past the last field are never read.
  for (std::size_t i = 0; i < len && i < n; ++i) {
    const FieldDesc& f = d.fields[i];
    if (!f.ops->read(arr[i], f.member(out), e)) return false;
  }
  if (len > n) return e = invalid_length(len, too_long_expectation(n)), false;
  // For fields (required, defaulted) and []: min_array_length is 1 and first_unfilled(0) is 0,
  // giving "invalid length 0, expected struct X with 2 elements". [5] passes and leaves the
  // default.
  if (len < d.min_array_length())
    return e = invalid_length(d.first_unfilled(len), struct_length_expectation(d)), false;
  return true;
}

std::size_t written_field_count(const RecordDesc& d) {
  if (!d.has_flatten()) return d.fields.size();
  std::size_t n = 0;
  // A flattened member contributes its own keys instead of one entry, counted recursively. With
  // omit_absent this is an upper bound, which begin_object allows.
  for (const auto& f : d.fields) n += f.flat ? written_field_count(*f.flat()) : 1;
  return n;
}

void write_fields(const RecordDesc& d, Sink& s, const void* in, const FieldOrder* order = nullptr) {
  void* rec = const_cast<void*>(in);  // accessors are shared with the reader; nothing is modified
  for (std::size_t k = 0; k < d.fields.size(); ++k) {
    // An order only permutes this record's own fields. Nested flattened fields recurse without it,
    // in declaration order.
    const FieldDesc& f = d.fields[order != nullptr ? order->index[k] : k];
    const void* m = f.member(rec);
    if (f.flat) {
      write_fields(*f.flat(), s, m);
      continue;
    }
    // An absent optional is skipped only when the record asks for it and the type has an is_absent
    // test. Otherwise its codec writes null.
    if (d.omit_absent && f.ops->is_absent && f.ops->is_absent(m)) continue;
    // write_field_name is used so that a sink may key on the name's address, since the table's
    // names live for the whole program.
    s.write_field_name(f.name);
    f.ops->write(s, m);
  }
}

}  // namespace

// The previous setting is saved and restored, so nested scopes unwind to the outer one's value.
BufferedContentScope::BufferedContentScope() noexcept : previous_(t_buffered_content) { t_buffered_content = true; }
BufferedContentScope::~BufferedContentScope() { t_buffered_content = previous_; }

bool read_record(const RecordDesc& d, const Json& v, void* out, std::string& e) {
  if (v.is_object()) return read_object(d, v.get_ref<const Json::object_t&>(), out, e, nullptr);
  // A record with flattened members has no array form, so an array falls through to the
  // invalid-type error.
  if (v.is_array() && !d.has_flatten()) return read_array(d, v.get_ref<const Json::array_t&>(), out, e);
  e = invalid_type(v, struct_expectation(d));
  return false;
}

bool read_record_text(const RecordDesc& d, json_text::Cursor& c, void* out) {
  const char ch = c.peek_token();
  const bool flatten = d.has_flatten();
  if (ch == '{') {
    if (!c.begin_object()) return false;
    bool seen[RecordDesc::kMaxFields] = {};
    Json leftovers = Json::object();  // keys offered to flattened members
    std::string key;
    std::size_t i = 0;
    for (;;) {
      const int r = c.next_key(key);
      if (r < 0) return false;
      if (r == 0) break;
      const FieldDesc* f = find_field(d, key, i);
      // Without flattening, unknown keys are skipped without building a value. With flattening
      // they are parsed and kept, and the last copy of a repeated unknown key wins.
      if (!f) {
        if (!flatten) {
          if (!c.skip_value()) return false;
          continue;
        }
        Json item;
        if (!c.parse_value(item)) return false;
        leftovers.get_ref<Json::object_t&>().insert_or_assign(key, std::move(item));
        continue;
      }
      // Here text keeps both copies of a repeated key, so a key written twice fails, as does a
      // name met after its alias.
      if (seen[i]) return c.fail(duplicate_field(f->name));
      seen[i] = true;
      if (!f->ops->read_text(c, f->member(out))) return false;
    }
    for (std::size_t k = 0; k < d.fields.size(); ++k) {
      const FieldDesc& f = d.fields[k];
      if (f.flat) {
        std::string e;
        // Leftovers never hold keys that match outer fields, so no `outer` is passed. The
        // flattened reader's error text becomes the cursor's failure.
        if (!read_object(*f.flat(), leftovers.get_ref<const Json::object_t&>(), f.member(out), e, nullptr))
          return c.fail(std::move(e));
      } else if (!seen[k] && f.presence == Presence::Required) {
        return c.fail(missing_field(f.name));
      }
    }
    return true;
  }
  if (ch == '[' && !flatten) {
    if (!c.begin_array()) return false;
    const std::size_t n = d.fields.size();
    std::size_t len = 0;
    for (;;) {
      const int r = c.next_element();
      if (r < 0) return false;
      if (r == 0) break;
      // Extra elements are still consumed so the cursor stays in step, and they are counted:
      // [1,2,3] for two fields reports length 3.
      if (len < n) {
        const FieldDesc& f = d.fields[len];
        if (!f.ops->read_text(c, f.member(out))) return false;
      } else if (!c.skip_value()) {
        return false;
      }
      ++len;
    }
    // This path uses the "fewer elements in array" wording whether or not a BufferedContentScope
    // is active.
    if (len > n) return c.fail(invalid_length(len, "fewer elements in array"));
    if (len < d.min_array_length())
      return c.fail(invalid_length(d.first_unfilled(len), struct_length_expectation(d)));
    return true;
  }
  // Anything else, including an array for a flattening record, is parsed whole only so that the
  // invalid-type message can describe it.
  Json v;
  if (!c.parse_value(v)) return false;
  return c.fail(invalid_type(v, struct_expectation(d)));
}

bool read_record_source(const RecordDesc& d, Source& src, void* out, std::string& e) {
  // Sources carry no array form, and flattened members would need the
  // leftover keys gathered first; no record read from a source has one.
  if (d.has_flatten()) return e = "struct " + std::string(d.name) + " cannot be read from a mapping", false;
  bool seen[RecordDesc::kMaxFields] = {};
  const bool ok = src.read_map(
      [&](std::string_view key, Source& value, std::string& ie) {
        std::size_t i = 0;
        const FieldDesc* f = find_field(d, key, i);
        // Keys that name no field are accepted, and their values are never read.
        if (!f) return true;
        if (seen[i]) return ie = duplicate_field(f->name), false;
        seen[i] = true;
        return f->ops->read_source(value, f->member(out), ie);
      },
      e);
  if (!ok) return false;
  // Missing required fields are checked only after the whole mapping has been read, and the first
  // one in table order is reported.
  for (std::size_t k = 0; k < d.fields.size(); ++k)
    if (!seen[k] && d.fields[k].presence == Presence::Required) return e = missing_field(d.fields[k].name), false;
  return true;
}

void write_record(const RecordDesc& d, Sink& s, const void* in) {
  // The announced count includes keys from flattened members. With omit_absent it may exceed what
  // is written.
  s.begin_object(written_field_count(d));
  write_fields(d, s, in);
  s.end_object();
}

void write_record_fields(const RecordDesc& d, Sink& s, const void* in) { write_fields(d, s, in); }

std::size_t record_member_count(const RecordDesc& d) { return written_field_count(d); }

void write_record(const RecordDesc& d, Sink& s, const void* in, const FieldOrder& order) {
  s.begin_object(written_field_count(d));
  write_fields(d, s, in, &order);
  s.end_object();
}

FieldOrder sorted_field_order(const RecordDesc& d) {
  FieldOrder order{};
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) order.index[i] = static_cast<std::uint8_t>(i);
  // The sort compares name bytes, and stable_sort keeps declaration order among equal names. A
  // flattened member's empty name sorts ahead of every named field. For example, fields "b" and
  // "a" give index {1, 0}, and entries past n stay zero.
  std::stable_sort(order.index, order.index + n,
                   [&d](std::uint8_t a, std::uint8_t b) { return d.fields[a].name < d.fields[b].name; });
  return order;
}

}  // namespace records
