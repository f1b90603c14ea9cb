#include "tunnels/relay_protocol.hpp"

#include <sodium.h>

#include <charconv>

#include "base64.hpp"
#include "records.hpp"
#include "text.hpp"

namespace tunnels::relay {

namespace {

using Json = json_text::Json;

// ------------------------------------------------------------- reading

constexpr std::string_view kTags[] = {"ATTACH_ACK", "REQ_HEADERS", "REQ_BODY", "REQ_END", "CANCEL"};
constexpr std::string_view kExpectedTags = "one of `ATTACH_ACK`, `REQ_HEADERS`, `REQ_BODY`, `REQ_END`, `CANCEL`";

// A header list as read straight from the text, without a JSON value for
// it: a list of a million pairs would cost hundreds of megabytes as one
// before being converted. Its problem, if any, is kept rather than reported
// at once, since it is one only when the message is a REQ_HEADERS (whose
// tag may come later), and in the same words the converted value would
// give.
struct PreReadHeaders {
  bool null = false;
  HeaderList list;
  std::size_t bytes = 0;
  bool too_large = false;
  std::optional<std::string> error;
};

struct Member {
  std::string key;
  Json value;
  std::optional<PreReadHeaders> headers;
};

// What a field holds on the wire.
enum class Shape : unsigned char { Text, HeaderList, U64 };

struct FieldSpec {
  std::string_view name;
  Shape shape;
  bool required;
};

// The fields of each message, in declaration order (the order in which
// missing ones are reported).
constexpr FieldSpec kAttachAckFields[] = {{"agent_id", Shape::Text, false}};
constexpr FieldSpec kReqHeadersFields[] = {
    {"lease_id", Shape::Text, true},  {"rid", Shape::Text, true},          {"method", Shape::Text, false},
    {"path", Shape::Text, false},     {"query", Shape::Text, false},       {"headers", Shape::HeaderList, false},
    {"deadline_ms", Shape::U64, false}};
constexpr FieldSpec kReqBodyFields[] = {{"rid", Shape::Text, true}, {"chunk_b64", Shape::Text, false}};
constexpr FieldSpec kRidOnlyFields[] = {{"rid", Shape::Text, true}};

std::span<const FieldSpec> fields_of(std::size_t tag) {
  switch (tag) {
    case 0: return kAttachAckFields;
    case 1: return kReqHeadersFields;
    case 2: return kReqBodyFields;
    default: return kRidOnlyFields;
  }
}

// A field's value, checked against its shape. Null stands for absent only
// where the field is optional.
struct FieldValue {
  std::optional<std::string> text;
  std::optional<HeaderList> headers;
  bool headers_too_large = false;
  std::optional<std::uint64_t> number;
};

// Reads a header list as events (see PreReadHeaders): an array of pairs,
// each an array of exactly two strings. The first problem is kept (the
// rest is still read, for the syntax); pairs past `max_bytes` (names and
// values with ": " and a line end each, as in an HTTP head) are not kept.
class HeaderListReader {
 public:
  HeaderListReader(PreReadHeaders& out, std::size_t max_bytes) : out_(out), max_bytes_(max_bytes) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool b) { return scalar(Json(b)); }
  bool floating(double d) { return scalar(Json(d)); }
  bool integer(std::int64_t i) { return scalar(Json(i)); }
  bool unsigned_integer(std::uint64_t u) { return scalar(Json(u)); }
  bool string(std::string_view v, const json_text::TextInfo&) {
    if (depth_ == 2) {
      if (++count_ <= 2) part_[count_ - 1].assign(v);
      return true;
    }
    return scalar(Json(std::string(v)));
  }
  bool key(std::string_view, const json_text::TextInfo&) { return true; }
  bool begin_object() { return open(Json::object()); }
  bool end_object() { return close(); }
  bool begin_array() {
    if (depth_ == 1) {
      count_ = 0;
      bad_.reset();
      ++depth_;
      return true;
    }
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return open(Json::array());
  }
  bool end_array() {
    if (--depth_ == 1) end_pair();
    return true;
  }

 private:
  void fail(std::string message) {
    if (!out_.error) {
      out_.error = std::move(message);
      HeaderList().swap(out_.list);
    }
  }

  // A value that is not what its place asks for.
  void wrong(const Json& v) {
    if (depth_ == 0) {
      if (v.is_null()) out_.null = true;
      else fail(records::invalid_type(v, "a sequence"));
    } else if (depth_ == 1) {
      fail(records::invalid_type(v, "a tuple of size 2"));
    } else if (depth_ == 2) {
      ++count_;
      if (!bad_) bad_ = v;
    }
  }

  bool scalar(const Json& v) {
    wrong(v);
    return true;
  }

  // An object anywhere, or an array inside a pair: its contents are of no
  // interest, only that it stands where it should not.
  bool open(const Json& empty) {
    wrong(empty);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  void end_pair() {
    if (out_.error) return;
    if (count_ != 2) return fail(records::invalid_length(count_, "a tuple of size 2"));
    if (bad_) return fail(records::invalid_type(*bad_, "a string"));
    if (out_.too_large) return;
    out_.bytes += part_[0].size() + part_[1].size() + 4;
    if (out_.bytes > max_bytes_) {
      out_.too_large = true;
      HeaderList().swap(out_.list);
      return;
    }
    out_.list.emplace_back(std::move(part_[0]), std::move(part_[1]));
  }

  PreReadHeaders& out_;
  std::size_t max_bytes_;
  int depth_ = 0;
  std::size_t count_ = 0;
  std::string part_[2];
  std::optional<Json> bad_;
};

bool read_header_list(Member& m, std::optional<HeaderList>& out, bool& too_large, std::string& error) {
  PreReadHeaders& h = *m.headers;
  if (h.error) {
    error = std::move(*h.error);
    return false;
  }
  too_large = h.too_large;
  if (too_large) {
    out.reset();  // a list past the bound is never kept, whatever came before
  } else if (!h.null) {
    out = std::move(h.list);
  }
  return true;
}

bool read_field(const FieldSpec& spec, Member& m, FieldValue& out, std::string& error) {
  // Only "headers", the one field of that shape, is read as events.
  if (spec.shape == Shape::HeaderList) return read_header_list(m, out.headers, out.headers_too_large, error);
  Json& v = m.value;
  if (v.is_null() && !spec.required) return true;
  switch (spec.shape) {
    case Shape::Text:
      if (!v.is_string()) {
        error = records::invalid_type(v, "a string");
        return false;
      }
      out.text = std::move(v.get_ref<std::string&>());
      return true;
    case Shape::HeaderList:
      break;  // read before the switch
    case Shape::U64:
      if (v.is_number_unsigned()) {
        out.number = v.get<std::uint64_t>();
        return true;
      }
      if (v.is_number_integer()) {
        error = records::invalid_value(records::describe(v), "u64");
        return false;
      }
      error = records::invalid_type(v, "u64");
      return false;
  }
  return false;
}

// "type" or a field of some message.
bool is_field_name(std::string_view name) {
  if (name == "type") return true;
  for (std::size_t tag = 0; tag < std::size(kTags); ++tag) {
    for (const FieldSpec& spec : fields_of(tag)) {
      if (spec.name == name) return true;
    }
  }
  return false;
}

RelayInbound build(std::size_t tag, std::vector<FieldValue>& f) {
  auto text = [&](std::size_t i) { return std::move(f[i].text).value_or(std::string()); };
  switch (tag) {
    case 0: return AttachAck{std::move(f[0].text)};
    case 1:
      return ReqHeaders{text(0),
                        text(1),
                        std::move(f[2].text),
                        std::move(f[3].text),
                        std::move(f[4].text),
                        std::move(f[5].headers),
                        f[6].number,
                        f[5].headers_too_large};
    case 2: return ReqBody{text(0), std::move(f[1].text)};
    case 3: return ReqEnd{text(0)};
    default: return Cancel{text(0)};
  }
}

// Reads the message from the object's members. The tag may stand anywhere
// among them, so they are all collected before any is interpreted.
bool read_members(std::vector<Member>& members, RelayInbound& out, std::string& error) {
  const Member* tag_member = nullptr;
  for (const Member& m : members) {
    if (m.key != "type") continue;
    if (tag_member != nullptr) {
      error = records::duplicate_field("type");
      return false;
    }
    tag_member = &m;
  }
  if (tag_member == nullptr) {
    error = records::missing_field("type");
    return false;
  }
  if (!tag_member->value.is_string()) {
    error = records::invalid_type(tag_member->value, "variant identifier");
    return false;
  }
  const std::string& tag_text = tag_member->value.get_ref<const std::string&>();
  std::size_t tag = 0;
  while (tag < std::size(kTags) && kTags[tag] != tag_text) ++tag;
  if (tag == std::size(kTags)) {
    error = records::unknown_variant(tag_text, kExpectedTags);
    return false;
  }

  const auto specs = fields_of(tag);
  std::vector<FieldValue> values(specs.size());
  std::vector<bool> seen(specs.size(), false);
  for (Member& m : members) {
    if (&m == tag_member) continue;
    std::size_t i = 0;
    while (i < specs.size() && specs[i].name != m.key) ++i;
    if (i == specs.size()) continue;  // not a field of this message
    if (seen[i]) {
      error = records::duplicate_field(specs[i].name);
      return false;
    }
    seen[i] = true;
    if (!read_field(specs[i], m, values[i], error)) return false;
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].required && !seen[i]) {
      error = records::missing_field(specs[i].name);
      return false;
    }
  }
  out = build(tag, values);
  return true;
}

// ------------------------------------------------------------- writing

void open_message(std::string& out, std::string_view type) {
  out += R"({"type":")";
  out += type;
  out += '"';
}

void key(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

void text_member(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  json_text::append_quoted(out, value);
}

void number(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void lease_and_rid(std::string& out, std::string_view type, const std::string& lease_id, const std::string& rid) {
  open_message(out, type);
  text_member(out, "lease_id", lease_id);
  text_member(out, "rid", rid);
}

// The first text of `texts` that is not valid UTF-8, by member name.
template <std::size_t N>
std::optional<std::string> bad_text(const std::pair<std::string_view, const std::string*> (&texts)[N]) {
  for (const auto& [name, value] : texts) {
    if (!text::is_valid_utf8(*value)) return "member `" + std::string(name) + "` is not valid UTF-8";
  }
  return std::nullopt;
}

struct Writer {
  std::string out;
  std::optional<std::string> error;

  void operator()(const Attach& m) {
    error = bad_text({{"agent_id", &m.agent_id}, {"lease_id", &m.lease_id}, {"host", &m.host}});
    if (error) return;
    open_message(out, "ATTACH");
    text_member(out, "agent_id", m.agent_id);
    // The lease, its target and the capabilities are plain JSON objects on
    // the relay's side: their members go in byte order.
    key(out, "leases");
    out += R"([{"lease_id":)";
    json_text::append_quoted(out, m.lease_id);
    out += R"(,"local_target":{"host":)";
    json_text::append_quoted(out, m.host);
    out += R"(,"port":)";
    number(out, m.port);
    out += "}}]";
    key(out, "capabilities");
    out += R"({"max_body_chunk_bytes":)";
    number(out, kMaxBodyChunkBytes);
    out += R"(,"max_inflight":)";
    number(out, m.max_inflight);
    out += R"(,"streaming":true,"supports_cancel":true}})";
  }

  void operator()(const RespHeaders& m) {
    error = bad_text({{"lease_id", &m.lease_id}, {"rid", &m.rid}});
    for (const auto& [name, value] : m.headers) {
      if (error) return;
      error = bad_text({{"headers", &name}, {"headers", &value}});
    }
    if (error) return;
    lease_and_rid(out, "RESP_HEADERS", m.lease_id, m.rid);
    key(out, "status");
    number(out, m.status);
    key(out, "headers");
    out += '[';
    bool first = true;
    for (const auto& [name, value] : m.headers) {
      if (!first) out += ',';
      first = false;
      out += '[';
      json_text::append_quoted(out, name);
      out += ',';
      json_text::append_quoted(out, value);
      out += ']';
    }
    out += "]}";
  }

  void operator()(const RespBody& m) {
    error = bad_text({{"lease_id", &m.lease_id}, {"rid", &m.rid}});
    if (error) return;
    out.reserve(m.lease_id.size() + m.rid.size() + m.bytes.size() / 3 * 4 + 96);
    lease_and_rid(out, "RESP_BODY", m.lease_id, m.rid);
    key(out, "chunk_b64");
    // The base64 alphabet needs no escaping.
    out += '"';
    base64::append_encoded(out, m.bytes, sodium_base64_VARIANT_ORIGINAL);
    out += '"';
    out += R"(,"eof":false})";
  }

  void operator()(const RespEnd& m) {
    error = bad_text({{"lease_id", &m.lease_id}, {"rid", &m.rid}});
    if (error) return;
    lease_and_rid(out, "RESP_END", m.lease_id, m.rid);
    out += '}';
  }

  void operator()(const RespError& m) {
    error = bad_text({{"lease_id", &m.lease_id}, {"rid", &m.rid}, {"code", &m.code}, {"message", &m.message}});
    if (error) return;
    lease_and_rid(out, "RESP_ERROR", m.lease_id, m.rid);
    text_member(out, "code", m.code);
    text_member(out, "message", m.message);
    out += '}';
  }
};

// A value where no structure is taken: every field but the header list,
// and the frame itself when it is no object. Scalars are read; an array or
// an object is refused by its kind alone, so it is skipped unbuilt and
// stands as an empty one, rather than a JSON value the size of the frame.
bool read_flat_value(json_text::Cursor& c, Json& out) {
  const char next = c.peek_token();
  if (next != '[' && next != '{') return c.parse_value(out);
  out = next == '[' ? Json::array() : Json::object();
  return c.skip_value();
}

}  // namespace

Result<RelayInbound, json_text::ReadError> read_inbound(std::string_view text, std::size_t max_header_bytes) {
  json_text::Cursor c(text);
  if (c.peek_token() != '{') {
    Json v;
    if (!read_flat_value(c, v)) return err(c.take_error());
    c.fail(records::invalid_type(v, "internally tagged enum RelayInbound"));
    return err(c.take_error());
  }
  c.begin_object();
  std::vector<Member> members;
  std::string name;
  for (;;) {
    const int r = c.next_key(name);
    if (r < 0) return err(c.take_error());
    if (r == 0) break;
    if (!is_field_name(name)) {
      // Skipped whatever the message, so never built: only its syntax counts.
      if (!c.skip_value()) return err(c.take_error());
      continue;
    }
    Member& m = members.emplace_back();
    m.key = std::move(name);
    if (m.key == "headers") {
      HeaderListReader reader(m.headers.emplace(), max_header_bytes);
      if (!c.read_events(reader)) return err(c.take_error());
      continue;
    }
    if (!read_flat_value(c, m.value)) return err(c.take_error());
  }
  RelayInbound out;
  std::string error;
  if (!read_members(members, out, error)) {
    c.fail(std::move(error));
    return err(c.take_error());
  }
  if (!c.expect_end()) return err(c.take_error());
  return out;
}

std::optional<std::string> decode_chunk(std::string_view b64) {
  return base64::decode(b64, sodium_base64_VARIANT_ORIGINAL);
}

Result<std::string, std::string> write_outbound(const AgentOutbound& message) {
  Writer w;
  std::visit(w, message);
  if (w.error) return err(std::move(*w.error));
  return std::move(w.out);
}

}  // namespace tunnels::relay
