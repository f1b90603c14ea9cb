// The public root certificates built into the program (Mozilla's root set,
// compiled in at build time; see cmake/Certifi.cmake): the only authorities
// the relay agent trusts for TLS.
#pragma once

#include <cstddef>

namespace tunnels {

// Concatenated PEM certificates.
extern const char kPublicRootsPem[];
extern const std::size_t kPublicRootsPemSize;

}  // namespace tunnels
