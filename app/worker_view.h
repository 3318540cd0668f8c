#pragma once
// The window as a conversation's worker reaches it. Every call comes from the
// worker's thread, and the window must stay until the worker has ended.
#include "engine/base/turn_stage.h"
#include "engine/conversation.h"
#include "engine/personalities.h"

#include <string>

class WorkerView {
public:
    // Has the UI thread show the personality in the mode label; returns once
    // the label shows it.
    virtual void set_mode_label_and_wait(const Personality& personality) = 0;
    // Queues `show_text(output)` on the UI thread and returns at once.
    virtual void post_show_text(std::string output) = 0;
    // Queue the status line's new stage, or a failed turn's text, on the UI
    // thread and return at once.
    virtual void post_stage(base::TurnStage stage) = 0;
    virtual void post_failure(std::string text) = 0;

protected:
    ~WorkerView() = default;
};

// Has the conversation of `services` show in `window`: the mode label, the
// reply, the status line's stages and failures. The program's one road to
// the window, which the window's tests take too.
void show_in(TurnServices& services, WorkerView& window);

// A conversation run without a window (tests, benches) shows nothing; one
// that watches part of it overrides that part.
class NoView : public WorkerView {
public:
    void set_mode_label_and_wait(const Personality&) override {}
    void post_show_text(std::string) override {}
    void post_stage(base::TurnStage) override {}
    void post_failure(std::string) override {}
};
