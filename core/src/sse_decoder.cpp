#include "sse_decoder.hpp"

#include <cstring>
#include <limits>
#include <utility>

namespace sse {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// UTF-8 validation state: the number of continuation bytes still expected
// and the range allowed for the next one (it is narrower right after some
// lead bytes, which is how overlong forms and surrogates are refused).
struct Utf8State {
  std::uint8_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;

  std::uint32_t pack() const noexcept { return need | (lo << 8) | (hi << 16); }
  static Utf8State unpack(std::uint32_t v) noexcept {
    return {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>((v >> 8) & 0xFF),
            static_cast<std::uint8_t>((v >> 16) & 0xFF)};
  }
};

struct Invalid {
  std::size_t pos;  // s.size() when everything from `from` on is valid
  bool mid_sequence;  // the bad byte interrupted a character
};

bool all_ascii8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

// Validates s[from..], continuing `state`; returns where the first invalid
// byte is. On an invalid byte `state` is left as it was before that byte.
Invalid validate(std::string_view s, std::size_t from, Utf8State& state) noexcept {
  const std::size_t n = s.size();
  std::size_t i = from;
  while (i < n) {
    if (state.need == 0) {
      while (i + 8 <= n && all_ascii8(s.data() + i)) i += 8;
      if (i == n) break;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      if (c >= 0xC2 && c <= 0xDF) {
        state = {1, 0x80, 0xBF};
      } else if (c == 0xE0) {
        state = {2, 0xA0, 0xBF};
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        state = {2, 0x80, 0xBF};
      } else if (c == 0xED) {
        state = {2, 0x80, 0x9F};
      } else if (c == 0xF0) {
        state = {3, 0x90, 0xBF};
      } else if (c >= 0xF1 && c <= 0xF3) {
        state = {3, 0x80, 0xBF};
      } else if (c == 0xF4) {
        state = {3, 0x80, 0x8F};
      } else {
        return {i, false};
      }
      ++i;
    } else {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < state.lo || c > state.hi) return {i, true};
      state = {static_cast<std::uint8_t>(state.need - 1), 0x80, 0xBF};
      ++i;
    }
  }
  return {n, false};
}

// The position of the first CR or LF at or after `from`, or npos.
std::size_t find_line_end(std::string_view s, std::size_t from) noexcept {
  const char* base = s.data();
  const std::size_t n = s.size() - from;
  const void* lf = std::memchr(base + from, '\n', n);
  const std::size_t lf_at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : s.size();
  const void* cr = std::memchr(base + from, '\r', lf_at - from);
  if (cr) return static_cast<std::size_t>(static_cast<const char*>(cr) - base);
  return lf ? lf_at : std::string_view::npos;
}

std::optional<std::chrono::milliseconds> parse_retry(std::string_view v) noexcept {
  if (v.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::chrono::milliseconds::rep>::max();
  std::chrono::milliseconds::rep ms = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    ms = ms > (kMax - digit) / 10 ? kMax : ms * 10 + digit;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

bool Decoder::over_limit(std::size_t more) const noexcept {
  return more > max_event_bytes_ || data_.size() > max_event_bytes_ - more;
}

void Decoder::reset_event() noexcept {
  event_.clear();
  data_.clear();
  retry_.reset();
}

void Decoder::fail(DecodeError::Kind kind, std::string text, std::vector<DecodedItem>& out) {
  out.emplace_back(DecodeError{kind, std::move(text)});
  skipping_ = true;
  reset_event();
  line_.clear();
}

void Decoder::feed(std::string_view bytes, std::vector<DecodedItem>& out) {
  if (finished_) return;
  std::string held;
  if (!started_) {
    // A byte-order mark may be split too: hold its first bytes back until
    // it is clear whether one is there.
    head_.append(bytes);
    if (head_.size() < kBom.size() && kBom.substr(0, head_.size()) == head_) return;
    started_ = true;
    held = std::move(head_);
    head_.clear();
    bytes = held;
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
  }

  Utf8State state = Utf8State::unpack(utf8_state_);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Invalid bad = validate(bytes, i, state);
    feed_valid(bytes.substr(i, bad.pos - i), out);
    offset_ += bad.pos - i;
    if (bad.pos == bytes.size()) break;
    if (!skipping_) fail(DecodeError::Kind::Utf8, "invalid utf-8 sequence at byte " + std::to_string(offset_), out);
    state = Utf8State{};
    line_started_ = true;
    if (bad.mid_sequence) {
      // The byte that broke the character may start a good one.
      i = bad.pos;
    } else {
      i = bad.pos + 1;
      ++offset_;
    }
  }
  utf8_state_ = state.pack();
}

void Decoder::feed_valid(std::string_view s, std::vector<DecodedItem>& out) {
  std::size_t pos = 0;
  const std::size_t n = s.size();
  if (after_cr_ && n > 0) {
    after_cr_ = false;
    if (s[0] == '\n') pos = 1;
  }
  while (pos < n) {
    const std::size_t end = find_line_end(s, pos);
    if (end == std::string_view::npos) {
      const std::string_view rest = s.substr(pos);
      line_started_ = true;
      if (!skipping_) {
        if (over_limit(line_.size() + rest.size())) {
          fail(DecodeError::Kind::Parse, "event larger than " + std::to_string(max_event_bytes_) + " bytes", out);
        } else {
          line_.append(rest);
        }
      }
      break;
    }
    const std::string_view piece = s.substr(pos, end - pos);
    if (!skipping_) {
      if (over_limit(line_.size() + piece.size())) {
        fail(DecodeError::Kind::Parse, "event larger than " + std::to_string(max_event_bytes_) + " bytes", out);
      } else if (line_.empty()) {
        take_line(piece, out);
      } else {
        line_.append(piece);
        take_line(line_, out);
      }
    } else if (!line_started_ && piece.empty()) {
      // The blank line that ends the dropped event.
      skipping_ = false;
      reset_event();
    }
    line_.clear();
    line_started_ = false;
    // CR LF is one line end; a CR that ends the piece may be followed by
    // the LF of the same line end in the next one.
    const bool cr = s[end] == '\r';
    if (cr && end + 1 == n) after_cr_ = true;
    pos = end + ((cr && end + 1 < n && s[end + 1] == '\n') ? 2 : 1);
  }
}

void Decoder::take_line(std::string_view line, std::vector<DecodedItem>& out) {
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (over_limit(value.size() + 1)) {
      fail(DecodeError::Kind::Parse, "event larger than " + std::to_string(max_event_bytes_) + " bytes", out);
      return;
    }
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (auto ms = parse_retry(value)) retry_ = ms;
  }
}

void Decoder::dispatch(std::vector<DecodedItem>& out) {
  if (data_.empty()) {
    reset_event();
    return;
  }
  data_.pop_back();  // the LF after the last data line
  SseEvent e;
  e.event = event_.empty() ? std::string("message") : std::move(event_);
  e.data = std::move(data_);
  e.id = last_id_;
  e.retry = retry_;
  out.emplace_back(std::move(e));
  reset_event();
}

void Decoder::finish(std::vector<DecodedItem>& out) {
  if (finished_) return;
  if (!started_) {
    // Fewer bytes than a byte-order mark: decode them as they are.
    started_ = true;
    std::string held = std::move(head_);
    head_.clear();
    if (held != kBom) feed(held, out);
  }
  finished_ = true;
  if (Utf8State::unpack(utf8_state_).need != 0 && !skipping_) {
    fail(DecodeError::Kind::Utf8, "incomplete utf-8 byte sequence at byte " + std::to_string(offset_), out);
  }
  reset_event();
  line_.clear();
}

}  // namespace sse
