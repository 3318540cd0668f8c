#pragma once
// Standard output carries only the program's own console lines, standard
// error its diagnostics. Each line is written whole and flushed at once,
// whichever thread prints it, and made one line that a terminal only shows
// (printable_line in network_text.h), whatever text it quotes: no caller can
// forget to.
#include <string_view>

namespace base {

void console_line(std::string_view text);

// One line on standard error.
void diagnostic_line(std::string_view text);

}  // namespace base
