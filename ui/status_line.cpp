/*
 * Keeps the state of a conversation as an optional stage, an optional failure and a stopped flag,
 * and composes the line from them when text() is called. Being stopped outranks the rest, and a
 * failure takes the place of the notices. start() clears all but the notices, which last until
 * they are set again.
 */
#include "ui/status_line.h"

#include "engine/base/network_text.h"

using namespace base;

namespace {

// Between the stage and what explains it.
constexpr std::string_view separator = " \xE2\x80\x94 ";  // an em dash

}  // namespace

std::string_view stage_words(TurnStage stage)
{
    switch (stage) {
    case TurnStage::calibrating:
        return "Calibrating to the room\xE2\x80\xA6";
    case TurnStage::listening:
        return "Listening";
    case TurnStage::heard:
        return "Heard you \xE2\x80\x94 transcribing";
    case TurnStage::waiting_for_reply:
        return "Waiting for the reply";
    case TurnStage::speaking:
        return "Speaking";
    }
    return "";
}

void StatusLine::set_notices(std::vector<std::string> notices)
{
    notices_.clear();
    for (const std::string& notice : notices)
        notices_.push_back(printable_line(notice));
}

void StatusLine::start()
{
    stage_.reset();
    failure_.reset();
    stopped_ = false;
}

void StatusLine::enter(TurnStage stage)
{
    stage_ = stage;
    if (stage != TurnStage::calibrating && stage != TurnStage::listening)
        failure_.reset();
}

void StatusLine::fail(std::string text)
{
    // Cleaned as the console line is, so both read the same.
    failure_ = printable_line(text);
    // With no stage, text() gives the failure alone; a following enter(listening) turns that into
    // "Listening", the dash and the failure.
    stage_.reset();
}

void StatusLine::stop()
{
    // Stage and failure stay as they are, and a later enter() does not lift the flag: only start()
    // does.
    stopped_ = true;
}

std::string StatusLine::text() const
{
    if (stopped_)
        return "stopped";
    std::string line = stage_ ? std::string(stage_words(*stage_)) : std::string("Starting");
    if (failure_) {
        if (!stage_)
            return *failure_;
        return line + std::string(separator) + *failure_;
    }
    for (const std::string& notice : notices_)
        line += std::string(separator) + notice;
    return line;
}
