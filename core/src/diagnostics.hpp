// Diagnostic lines on standard error ("[orvan_ai_core] ...", "[PL] ..."):
// each written whole with one write(2), so that lines of concurrent calls
// never mix, and server text inside them made safe to print.
#pragma once

#include <string>
#include <string_view>

namespace diagnostics {

// `line` and a line feed; errors of the write are ignored.
void write_stderr_line(std::string_view line);

// `text` with its control characters escaped (\n, \t, \u{1b}, ...), so that
// text from a server cannot end a line early or drive the terminal.
std::string escape_controls(std::string_view text);

}  // namespace diagnostics
