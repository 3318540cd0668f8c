#pragma once
// The words of the conversation screen's status line: the stage of the turn,
// a failed turn's console text, and the start-up notices that explain why
// turns will fail. No widget: the window shows what `text()` says.
#include "engine/base/turn_stage.h"

#include <optional>
#include <string>
#include <vector>

class StatusLine {
public:
    // Said while nothing more pressing is: lines that stay true for the run.
    void set_notices(std::vector<std::string> notices);

    // A conversation starts: no stage yet, no failure.
    void start();
    // A stage begins. Once a phrase is heard the last failure is old news;
    // until then it stays beside calibrating and listening, which follow a
    // failure at once and would otherwise leave it on screen for no time.
    void enter(base::TurnStage stage);
    // A turn failed: the line shows the failure's text alone.
    void fail(std::string text);
    // STOP: "stopped" until the next start.
    void stop();

    std::string text() const;

private:
    std::vector<std::string> notices_;
    std::optional<base::TurnStage> stage_;
    std::optional<std::string> failure_;
    bool stopped_ = false;
};

// The words for a stage.
std::string_view stage_words(base::TurnStage stage);
