// libFuzzer target for the server-sent-events decoder. The property: the
// items do not depend on how the bytes are cut into pieces (at every point
// for small inputs, at a spread of points for larger ones), and every event
// holds valid UTF-8. Both the default limit and a tiny one are exercised.
//
// Built from the decoder's own source only (no HTTP engine), e.g.
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -Icore/src \
//     fuzz/fuzz_sse.cpp core/src/sse_decoder.cpp -o fuzz_sse
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "sse_decoder.hpp"

namespace {

std::vector<sse::DecodedItem> decode(std::string_view bytes, std::size_t limit, std::size_t cut_a,
                                     std::size_t cut_b) {
  sse::Decoder d(limit);
  std::vector<sse::DecodedItem> out;
  d.feed(bytes.substr(0, cut_a), out);
  d.feed(bytes.substr(cut_a, cut_b - cut_a), out);
  d.feed(bytes.substr(cut_b), out);
  d.finish(out);
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t limit : {sse::kMaxEventBytes, std::size_t{16}}) {
    const auto whole = decode(bytes, limit, size, size);
    for (const auto& item : whole) {
      if (const auto* e = std::get_if<sse::SseEvent>(&item)) {
        if (!valid_utf8(e->data) || !valid_utf8(e->event) || !valid_utf8(e->id)) std::abort();
      }
    }
    const std::size_t step = size <= 256 ? 1 : size / 64;
    for (std::size_t cut = 0; cut <= size; cut += step) {
      if (decode(bytes, limit, cut, size) != whole) std::abort();
      if (decode(bytes, limit, cut / 2, cut) != whole) std::abort();
    }
  }
  return 0;
}
