#pragma once
// UI handlers run inside a guard: an exception must not unwind through the
// toolkit's event loop. It is reported on standard error and the loop goes on.
#include <functional>
#include <string_view>

// Runs `handler`; if it throws, writes a report naming `what` and the error
// to standard error and returns normally.
void run_guarded(std::string_view what, const std::function<void()>& handler) noexcept;
