#pragma once
// The recognizers asked for one phrase, in the order TAVROAI_RECOGNIZER
// gives: the next one is asked only when the one before it failed (it could
// not be reached, refused, answered with an HTTP error or a reply it could
// not read or that was too large, or timed out), never when it answered that
// it heard nothing. Pure: the recognizers are plain functions.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace recognition {

// What one recognizer made of a phrase.
struct Recognition {
    enum class Outcome { heard, nothing_heard, failed };
    Outcome outcome = Outcome::nothing_heard;
    std::string text;  // heard: the transcript; failed: the line that says why, naming the recognizer

    static Recognition heard(std::string transcript) { return {Outcome::heard, std::move(transcript)}; }
    static Recognition nothing_heard() { return {Outcome::nothing_heard, {}}; }
    static Recognition failed(std::string line) { return {Outcome::failed, std::move(line)}; }
};

// One recognizer: a FLAC phrase recorded at `sample_rate_hz` Hz in, its
// outcome out.
using RecognizeStep = std::function<Recognition(const std::vector<unsigned char>& flac, int sample_rate_hz)>;

// What the recognizers in order made of a phrase.
struct PhraseRecognition {
    std::optional<std::string> text;    // what was heard; nullopt: silence
    std::vector<std::string> failures;  // the line of each recognizer that failed, in the order asked
    bool answered = false;              // one recognizer heard the phrase or heard nothing in it
};

// Asks `order` in turn, each for the same phrase, until one does not fail.
// An empty order hears nothing.
PhraseRecognition recognize_in_order(const std::vector<RecognizeStep>& order, const std::vector<unsigned char>& flac,
                                     int sample_rate_hz);

}  // namespace recognition
