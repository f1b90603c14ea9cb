/*
 * Makes random version 4 UUIDs: 16 libsodium random bytes with the version and variant bits set,
 * written as 32 lower-case hex digits; v4 then inserts hyphens.
 */
#include "uuid.hpp"

#include <sodium.h>

namespace uuid {

std::string v4_simple() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Version nibble 4 goes in byte 6, and variant bits 10 go in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string v4() {
  std::string s = v4_simple();
  for (std::size_t pos : {8u, 13u, 18u, 23u}) s.insert(pos, 1, '-');
  return s;
}

}  // namespace uuid
