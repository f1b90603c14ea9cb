/*
 * Checks container bearer tokens and seals secrets for the backend. verify_container_paseto_header
 * takes the token out of the header value and reads the trusted keys through
 * trusted_keys_from_env, which uses decode_base64_bytes. It narrows those keys by the footer's key
 * id, then verifies the token with each candidate key and checks its claims with check_claims,
 * whose dates parse_rfc3339_seconds turns into epoch seconds. The keys and the issuer are read
 * anew from the environment on each call, so a change to either applies to the next header
 * checked. encrypt_for_backend stands apart: it decodes a public key and seals a secret to it.
 */
#include "container/auth.hpp"

#include <sodium.h>

#include <chrono>

#include <fmt/format.h>

#include "base64.hpp"
#include "container/paseto.hpp"
#include "env.hpp"
#include "text.hpp"

namespace container::auth {
namespace {

// A key id as an error shows it. The token's sender chose it, so it is cut
// to a length that fits a log line and its control characters are escaped:
// it cannot flood a log, forge lines or drive a terminal.
constexpr std::size_t kShownKidChars = 64;

// Truncation is by characters (text::truncate_chars), not bytes, and "..." is added only when
// something was cut, so a kid of 64 or fewer characters is shown whole apart from its escapes.
std::string shown_kid(std::string_view kid) {
  const std::string_view head = text::truncate_chars(kid, kShownKidChars);
  std::string out;
  records::append_control_escaped(out, head);
  if (head.size() < kid.size()) out += "...";
  return out;
}

CoreError not_ed25519() {
  return CoreError::invalid_input(fmt::format("{} entry is not a valid Ed25519 public key", kTrustedKeysEnv));
}

// Token claims are strict RFC 3339 date-times: "T" or "t", a fraction of
// any length, "Z"/"z" or a "+hh:mm"/"-hh:mm" offset.
// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // The year is counted from March so that February, with its leap day, is the last month; January
  // and February belong to the year before. Example for 1970-01-01: y becomes 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  // Floor division for negative years: a plain / would round toward zero and put years -399 to -1
  // in era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n ASCII digits at pos into out. Returns false when the text is too short or any
// character is not a digit, and out may then hold a partial value.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) noexcept {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// Seconds since the Unix epoch of a claim's date-time; none for anything
// that is not one.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // The length check comes after the first digits() call, which checks its own bounds, and before
  // any s[i] index, so a string shorter than 19 characters is refused without reading past its
  // end.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  // February allows 29 here, and the leap-year rule below refuses the 29th in other years. A
  // second of 60 is accepted and simply counts as the next second.
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  std::size_t pos = 19;
  // Fraction digits are skipped, not used: the result is truncated to whole seconds. A "." with no
  // digit after it is refused.
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    // The checks run in this order: two digits, a ':' at pos+3 (bounds checked first), then two
    // more digits. Example: "+05:30" gives 19800 seconds, and since the offset is subtracted
    // below, 12:00+05:30 is 06:30 UTC.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = static_cast<std::int64_t>(oh) * 3600 + om * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, such as a trailing space, is refused.
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, day);
  return days * 86400 + static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second - offset;
}

// The claim checks of one verification; the failure's short name. "nbf"
// and "iat" are required like "exp" rather than checked only when present:
// the stricter reading, which refuses a token that does not say from when
// it is valid.
std::optional<std::string> check_claims(const records::Json& claims, std::string_view issuer, std::int64_t now) {
  // times[0..2] hold nbf, iat and exp in this order. The first missing or unreadable one decides
  // the result, so a token lacking both nbf and exp reports ClaimMissing for nbf.
  std::int64_t times[3] = {};
  const char* names[3] = {"nbf", "iat", "exp"};
  for (int i = 0; i < 3; ++i) {
    auto it = claims.find(names[i]);
    if (it == claims.end()) return "ClaimMissing";
    if (!it->is_string()) return "ClaimInvalid";
    auto t = parse_rfc3339_seconds(it->get_ref<const std::string&>());
    if (!t) return "ClaimInvalid";
    times[i] = *t;
  }
  // The bounds are inclusive, so a token is still valid in the exact second of its nbf, iat and
  // exp. The time checks come before issuer and audience, so an expired token from the wrong
  // issuer reports Expired.
  if (now < times[0]) return "NotYetValid";
  if (now < times[1]) return "IssuedInFuture";
  if (now > times[2]) return "Expired";
  auto iss = claims.find("iss");
  // Exact, case-sensitive comparison. "aud" must be a single string equal to kAudience, so an
  // audience array is refused.
  if (iss == claims.end() || !iss->is_string() || iss->get_ref<const std::string&>() != issuer) return "InvalidIssuer";
  auto aud = claims.find("aud");
  if (aud == claims.end() || !aud->is_string() || aud->get_ref<const std::string&>() != kAudience)
    return "InvalidAudience";
  return std::nullopt;
}

}  // namespace

// The variants are tried in a fixed order and the first that decodes wins. Empty or all-blank text
// gives none without trying any of them.
std::optional<std::string> decode_base64_bytes(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                      sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
    if (auto out = base64::decode(t, variant)) return out;
  }
  return std::nullopt;
}

CoreResult<std::vector<TrustedContainerPublicKey>> trusted_keys_from_env() {
  std::vector<TrustedContainerPublicKey> keys;
  // An unset variable reads as empty and yields no keys rather than an error; the caller turns an
  // empty list into a configuration error.
  const std::string value = env::get(kTrustedKeysEnv).value_or("");
  std::string_view rest = text::trim(value);
  // Splits the value on commas, and blank entries, as in "a,,b" or after a trailing comma, are
  // skipped. Each entry is either "kid:base64" or bare base64.
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view entry = text::trim(rest.substr(0, comma));
    if (!entry.empty()) {
      TrustedContainerPublicKey k;
      std::optional<std::string> bytes;
      // A colon with a non-blank kid before it and decodable text after it gives a keyed entry.
      // Otherwise the whole entry is decoded as a key without a kid, and a failure there fails the
      // whole list.
      if (const auto colon = entry.find(':'); colon != std::string_view::npos) {
        const std::string_view kid = text::trim(entry.substr(0, colon));
        if (!kid.empty()) {
          bytes = decode_base64_bytes(entry.substr(colon + 1));
          if (bytes) k.kid = std::string(kid);
        }
      }
      if (!bytes) {
        bytes = decode_base64_bytes(entry);
        if (!bytes)
          return err(CoreError::invalid_input(fmt::format("{} contains invalid base64 key entry", kTrustedKeysEnv)));
      }
      // An entry of the wrong length fails the whole list rather than being skipped.
      if (bytes->size() != 32) return err(not_ed25519());
      std::copy(bytes->begin(), bytes->end(), k.key.begin());
      // The decoded copy is wiped once the key bytes are in k.key.
      sodium_memzero(bytes->data(), bytes->size());
      keys.push_back(std::move(k));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return keys;
}

std::vector<std::string> scope_claim_values(const records::Json& claims) {
  std::vector<std::string> out;
  if (!claims.is_object()) return out;
  // Values from both claims are collected, "scopes" first. A string gives one trimmed value, an
  // array gives its non-blank string items, and any other type is ignored.
  for (const char* name : {"scopes", "scope"}) {
    auto it = claims.find(name);
    if (it == claims.end()) continue;
    if (it->is_string()) {
      std::string_view v = text::trim(it->get_ref<const std::string&>());
      if (!v.empty()) out.emplace_back(v);
    } else if (it->is_array()) {
      for (const auto& item : *it) {
        if (!item.is_string()) continue;
        std::string_view v = text::trim(item.get_ref<const std::string&>());
        if (!v.empty()) out.emplace_back(v);
      }
    }
  }
  return out;
}

CoreResult<void> verify_container_paseto_header(std::string_view header_value,
                                                std::optional<std::string_view> required_scope) {
  // "Bearer" followed only by white space is a Bearer header without a
  // token: it fails as such, before the trusted keys are read. Trimming the
  // whole value first and then looking for "Bearer " would leave the bare
  // word "Bearer" and report it as missing configuration or a malformed
  // token. "Bearer" alone, with nothing after it, is still taken as a bare
  // token (and is malformed). Every other value gives the same token either
  // way.
  const std::string_view value = text::trim_start(header_value);
  std::string_view token;
  // Matches a case-insensitive "bearer " prefix. Example of the else branch: "Bearer\t" does not
  // match the 7-character prefix; it trims to "Bearer", which is shorter than the value, so the
  // token is emptied and the header refused.
  if (value.size() >= 7 && text::ascii_iequals(value.substr(0, 7), "bearer ")) {
    token = text::trim(value.substr(7));
  } else {
    token = text::trim(value);
    if (token.size() < value.size() && text::ascii_iequals(token, "bearer")) token = {};
  }
  if (token.empty()) return err(CoreError::authentication(fmt::format("{} must be a Bearer token", kHeaderName)));

  // Keys are read on every call, and a malformed entry fails the check with the key error itself.
  auto keys = trusted_keys_from_env();
  if (!keys) return err(std::move(keys).error());
  if (keys->empty()) return err(CoreError::config(fmt::format("{} is not configured", kTrustedKeysEnv)));

  std::string issuer(kDefaultIssuer);
  if (auto v = env::get_nonblank(kIssuerEnv)) issuer = std::string(text::trim(*v));

  auto parsed = paseto::parse(token);
  if (!parsed) return err(CoreError::authentication("container token is malformed or unsupported"));

  std::vector<const TrustedContainerPublicKey*> candidates;
  std::optional<std::string> kid;
  // A footer that is not JSON, not an object, or has no string "kid" counts as having no kid, and
  // then every trusted key is a candidate in environment order. With a kid, only keys carrying
  // that same kid are tried, and keys without a kid are left out.
  if (!parsed->footer.empty()) {
    if (auto footer = json_text::parse(parsed->footer); footer && footer->is_object()) {
      auto it = footer->find("kid");
      if (it != footer->end() && it->is_string()) kid = it->get<std::string>();
    }
  }
  for (const auto& k : *keys)
    if (!kid || (k.kid && *k.kid == *kid)) candidates.push_back(&k);
  if (kid && candidates.empty())
    return err(CoreError::authentication(fmt::format("container token kid '{}' is not trusted", shown_kid(*kid))));

  // Read once, so every candidate's claims are judged against the same instant.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::optional<records::Json> claims;
  std::string last_failure;
  // The first key that both verifies the token and passes the claim checks wins. When none does,
  // only the failure of the last candidate tried is reported.
  for (const auto* k : candidates) {
    auto verified = paseto::verify(*parsed, k->key);
    if (!verified) {
      last_failure = std::move(verified).error();
      continue;
    }
    if (auto failure = check_claims(*verified, issuer, now)) {
      last_failure = std::move(*failure);
      continue;
    }
    claims = std::move(verified).value();
    break;
  }
  if (!claims)
    return err(CoreError::authentication(fmt::format("container token verification failed: {}", last_failure)));
  if (!claims->is_object()) return err(CoreError::authentication("container token claims missing"));

  // A blank required scope counts as no requirement; otherwise the trimmed scope must equal one
  // claim value exactly.
  if (required_scope) {
    const std::string_view scope = text::trim(*required_scope);
    if (!scope.empty()) {
      const auto values = scope_claim_values(*claims);
      if (std::find(values.begin(), values.end(), scope) == values.end())
        return err(CoreError::authentication(fmt::format("container token missing required scope '{}'", scope)));
    }
  }
  return {};
}

CoreResult<std::string> encrypt_for_backend(std::string_view pubkey_b64, std::string_view secret) {
  const std::string_view key_text = text::trim(pubkey_b64);
  if (key_text.empty()) return err(CoreError::invalid_input("public key must be a non-empty base64 string"));
  if (secret.empty()) return err(CoreError::invalid_input("secret must not be empty"));
  // Unlike the trusted keys, this key is read only in padded standard base64.
  auto key = base64::decode(key_text, sodium_base64_VARIANT_ORIGINAL);
  if (!key) return err(CoreError::invalid_input("public key must be base64-encoded"));
  if (key->size() != crypto_box_PUBLICKEYBYTES)
    return err(CoreError::invalid_input("public key must be 32 bytes for X25519"));
  if (sodium_init() < 0) return err(CoreError::internal("failed to init libsodium"));
  // The sealed box is the secret plus crypto_box_SEALBYTES of overhead, written into a buffer of
  // exactly that size.
  std::string sealed(secret.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                      reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                      reinterpret_cast<const unsigned char*>(key->data())) != 0)
    return err(CoreError::invalid_input("invalid public key bytes"));
  return base64::encode(sealed, sodium_base64_VARIANT_ORIGINAL);
}

}  // namespace container::auth
