// libFuzzer target for the relay's frames: the reader of the relay's
// messages and the writer of the agent's. Properties: reading is
// deterministic; what it accepts holds only valid UTF-8 texts; a chunk that
// decodes is the one canonical base64 text of its bytes; a refusal carries
// a message and a position inside the text; and written messages read back
// (as JSON) to exactly the values written, body bytes included.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base64.hpp"
#include "fuzz_check.hpp"
#include "json_text.hpp"
#include "text.hpp"
#include "tunnels/relay_protocol.hpp"

namespace {

using namespace tunnels::relay;

bool texts_valid(const RelayInbound& m) {
  auto ok = [](const std::string& s) { return text::is_valid_utf8(s); };
  auto opt = [&](const std::optional<std::string>& s) { return !s || ok(*s); };
  if (const auto* a = std::get_if<AttachAck>(&m)) return opt(a->agent_id);
  if (const auto* h = std::get_if<ReqHeaders>(&m)) {
    if (!ok(h->lease_id) || !ok(h->rid) || !opt(h->method) || !opt(h->path) || !opt(h->query)) return false;
    if (h->headers) {
      for (const auto& [n, v] : *h->headers) {
        if (!ok(n) || !ok(v)) return false;
      }
    }
    return true;
  }
  if (const auto* b = std::get_if<ReqBody>(&m)) return ok(b->rid) && opt(b->chunk_b64);
  if (const auto* e = std::get_if<ReqEnd>(&m)) return ok(e->rid);
  return ok(std::get<Cancel>(m).rid);
}

// A header list's size as the reader bounds it: "name: value" and a line end.
std::size_t head_bytes(const HeaderList& list) {
  std::size_t n = 0;
  for (const auto& [name, value] : list) n += name.size() + value.size() + 4;
  return n;
}

// The same text read with a header bound inside its reach: it accepts and
// refuses what the unbounded read does, in the same words, and keeps a
// request's header list whole when it fits and not at all (marked) when not.
// (A pair takes at least its texts and seven bytes of the text, so half the
// input lies between fitting and not for the input's own lists.)
void check_bounded(std::string_view input, const Result<RelayInbound, json_text::ReadError>& whole) {
  const std::size_t bound = input.size() / 2;
  auto bounded = read_inbound(input, bound);
  FUZZ_CHECK(bounded.ok() == whole.ok(), "the bound refuses nothing more");
  if (!bounded) {
    FUZZ_CHECK(bounded.error().display() == whole.error().display(), "the same refusal under a bound");
    return;
  }
  FUZZ_CHECK(bounded->index() == whole->index(), "the same message under a bound");
  const auto* h = std::get_if<ReqHeaders>(&*bounded);
  if (!h) return;
  const auto& w = std::get<ReqHeaders>(*whole);
  FUZZ_CHECK(!w.headers_too_large, "no list is past no bound");
  const bool fits = !w.headers || head_bytes(*w.headers) <= bound;
  FUZZ_CHECK(h->headers_too_large == !fits, "marked exactly when past the bound");
  FUZZ_CHECK(h->headers_too_large ? !h->headers : h->headers == w.headers, "kept whole or not at all");
}

void check_reader(std::string_view input) {
  auto first = read_inbound(input);
  auto again = read_inbound(input);
  FUZZ_CHECK(first.ok() == again.ok(), "reading is deterministic");
  check_bounded(input, first);
  if (!first) {
    const auto& e = first.error();
    FUZZ_CHECK(!e.message.empty() && e.line >= 1 && e.column <= input.size(), "a refusal says what and where");
    FUZZ_CHECK(e.display() == again.error().display(), "the same refusal twice");
    return;
  }
  FUZZ_CHECK(first->index() == again->index(), "the same message twice");
  FUZZ_CHECK(texts_valid(*first), "accepted texts are valid UTF-8");
  if (const auto* b = std::get_if<ReqBody>(&*first); b && b->chunk_b64) {
    if (auto bytes = decode_chunk(*b->chunk_b64)) {
      std::string back;
      base64::append_encoded(back, *bytes, sodium_base64_VARIANT_ORIGINAL);
      FUZZ_CHECK(back == *b->chunk_b64, "a decodable chunk is canonical");
    }
  }
}

// The input cut into a lease id, a request id, a header and body bytes.
void check_writer(std::string_view input) {
  std::string_view parts[4];
  for (auto& p : parts) {
    const std::size_t cut = input.find('\x1f');
    p = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);
  }
  const std::string lease(parts[0]), rid(parts[1]), header(parts[2]);
  const bool valid = text::is_valid_utf8(lease) && text::is_valid_utf8(rid) && text::is_valid_utf8(header);

  auto head = write_outbound(RespHeaders{lease, rid, 200, {{header, header}}});
  FUZZ_CHECK(head.ok() == valid, "only valid UTF-8 is written");
  if (head) {
    auto v = json_text::parse(*head);
    FUZZ_CHECK(v.ok(), "a written message is JSON");
    FUZZ_CHECK((*v)["lease_id"] == lease && (*v)["rid"] == rid && (*v)["headers"][0][0] == header,
               "written texts read back");
  }
  auto body = write_outbound(RespBody{lease, rid, parts[3]});
  FUZZ_CHECK(body.ok() == (text::is_valid_utf8(lease) && text::is_valid_utf8(rid)), "body messages too");
  if (body) {
    auto v = json_text::parse(*body);
    FUZZ_CHECK(v.ok(), "a written body message is JSON");
    auto bytes = decode_chunk((*v)["chunk_b64"].get<std::string>());
    FUZZ_CHECK(bytes && *bytes == parts[3], "body bytes read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_text(data, size);
  check_reader(input);
  check_writer(input);
  return 0;
}
