#pragma once
// The one road from a worker thread to the widgets: the UI thread runs the
// function. The UI thread never waits on a worker, so post_and_wait cannot
// deadlock.
#include <functional>

// Queues `fn` on the UI thread and returns at once.
void post(std::function<void()> fn);

// Runs `fn` on the UI thread and returns when it has run. Called on the UI
// thread itself it runs `fn` directly.
void post_and_wait(std::function<void()> fn);
