/*
 * Prints one cleaned line to standard output or standard error, with both entry points going
 * through write_line.
 */
#include "engine/base/console.h"

#include "engine/base/network_text.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace base {

namespace {

void write_line(std::FILE* stream, std::string_view text)
{
    // One mutex serves both streams, so lines from different threads do not mix.
    static std::mutex mutex;
    std::string line = printable_line(text);
    line += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void console_line(std::string_view text)
{
    write_line(stdout, text);
}

void diagnostic_line(std::string_view text)
{
    write_line(stderr, text);
}

}  // namespace base
