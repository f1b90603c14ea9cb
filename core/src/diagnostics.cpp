/*
 * Writes diagnostic lines to standard error and escapes control characters in text placed in them,
 * using the records module's escaping.
 */
#include "diagnostics.hpp"

#include <unistd.h>

#include <cerrno>

#include "records.hpp"

namespace diagnostics {

void write_stderr_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // The line feed is appended first, so the line and its terminator leave together. A short
    // write resumes where it stopped, EINTR retries, and any other error ends the call silently.
    const ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  records::append_control_escaped(out, text);
  return out;
}

}  // namespace diagnostics
