/*
 * Asks the recognizers one after another and stops at the first that does not fail, keeping the
 * failure lines met on the way.
 */
#include "engine/recognition/recognizer_order.h"

namespace recognition {

PhraseRecognition recognize_in_order(const std::vector<RecognizeStep>& order, const std::vector<unsigned char>& flac,
                                     int sample_rate_hz)
{
    PhraseRecognition result;
    for (const RecognizeStep& recognize : order) {
        Recognition recognition = recognize(flac, sample_rate_hz);
        switch (recognition.outcome) {
        case Recognition::Outcome::heard:
            result.text = std::move(recognition.text);
            result.answered = true;
            return result;
        case Recognition::Outcome::nothing_heard:
            result.answered = true;
            return result;
        case Recognition::Outcome::failed:
            // For a failure `text` is the reason, not speech, so it never reaches `result.text`.
            // One failure followed by a heard phrase gives one line here, the text, and `answered`
            // true.
            result.failures.push_back(std::move(recognition.text));
            break;
        }
    }
    return result;
}

}  // namespace recognition
