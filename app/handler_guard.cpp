#include "app/handler_guard.h"

#include "engine/base/network_text.h"

#include <exception>
#include <iostream>
#include <string>

using namespace base;

namespace {

void report(std::string_view what, std::string_view kind, std::string_view message) noexcept
{
    try {
        // The message may quote a service; each piece stays on its own line.
        std::string text = "tavroai: exception in UI handler " + printable_line(what) + "\n";
        text += "  error: " + printable_line(kind) + ": " + printable_line(message) + "\n";
        text += "  the window goes on\n";
        std::cerr << text << std::flush;
    } catch (...) {
        // Nothing left to report with.
    }
}

}  // namespace

void run_guarded(std::string_view what, const std::function<void()>& handler) noexcept
{
    try {
        handler();
    } catch (const std::exception& e) {
        report(what, "exception", e.what());
    } catch (...) {
        report(what, "unknown exception", "no message");
    }
}
