#pragma once
// The window as a conversation's worker reaches it. Both calls come from the
// worker's thread, and the window must stay until the worker has ended.
#include "engine/personalities.h"

#include <string>

class WorkerView {
public:
    // Has the UI thread show the personality in the mode label; returns once
    // the label shows it.
    virtual void set_mode_label_and_wait(const Personality& personality) = 0;
    // Queues `show_text(output)` on the UI thread and returns at once.
    virtual void post_show_text(std::string output) = 0;

protected:
    ~WorkerView() = default;
};
