#pragma once
// Standard output carries only the program's own console lines; each is
// written whole and flushed at once, whichever thread prints it.
#include <string_view>

void console_line(std::string_view text);
