// Forced into the one file that compiles toml++ in for fuzzing, so that it
// behaves as Debian's release build of the library that the module links:
// no internal assertions, and no assumptions made of them. toml++ 3.3.0's
// parse_key() asserts a key's first character that parse_table_header()
// never checked ("[,]"); the release build then reports the syntax error.
#pragma once

#define TOML_ASSERT(expr) static_cast<void>(0)
