// Which recognizers hear a phrase: TAVROAI_RECOGNIZER's names, and the rule
// that passes a phrase on only after a failure.
#include "engine/base/settings.h"
#include "engine/recognition/recognizer_order.h"

#include <gtest/gtest.h>

using namespace base;
using namespace recognition;

namespace {

using Outcome = Recognition::Outcome;

// Each row pairs a setting value with the order it must parse to. nullopt means the whole value is
// refused: "google,whipser" does not fall back to its one good name.
TEST(RecognizerOrderOf, TableOfValues)
{
    using enum RecognizerName;
    using Order = std::vector<RecognizerName>;
    // Blanks around a name are dropped, empty items skipped, and a repeated name keeps its first
    // place: "whisper,whisper,google,whisper" gives whisper, google. A value with no names in it,
    // such as " , ", gives google alone. Case counts, and neither a semicolon nor a space
    // separates names.
    const std::pair<std::string, std::optional<Order>> cases[] = {
        {"", Order{google}},
        {"google", Order{google}},
        {"whisper", Order{whisper}},
        {"google,whisper", Order{google, whisper}},
        {" whisper ,\tgoogle ", Order{whisper, google}},
        {"google,,whisper,", Order{google, whisper}},
        {"whisper,whisper,google,whisper", Order{whisper, google}},
        {" , ", Order{google}},
        {"Google", std::nullopt},
        {"google,whipser", std::nullopt},
        {"google;whisper", std::nullopt},
        {"google whisper", std::nullopt},
    };
    for (const auto& [value, order] : cases) {
        SCOPED_TRACE("\"" + value + "\"");
        EXPECT_EQ(recognizer_order_of(value), order);
    }
}

// Recognizers that answer as told and note what they were asked.
struct Scripted {
    // The index of an answer doubles as the recognizer's name in `asked`.
    std::vector<Recognition> answers;
    std::vector<std::string> asked;  // "<name>: <phrase> @ <rate>"

    // The steps capture `this`, so the Scripted must outlive them and stay where it is while they
    // run.
    std::vector<RecognizeStep> steps()
    {
        std::vector<RecognizeStep> order;
        for (std::size_t i = 0; i < answers.size(); ++i)
            order.emplace_back([this, i](const std::vector<unsigned char>& flac, int rate) {
                asked.push_back(std::to_string(i) + ": " + std::string(flac.begin(), flac.end()) + " @ " +
                                std::to_string(rate));
                return answers[i];
            });
        return order;
    }
};

TEST(RecognizeInOrder, OnlyAFailureHandsThePhraseToTheNext)
{
    const Recognition heard = Recognition::heard("turn on the light");
    const Recognition empty_transcript = Recognition::heard("");
    const Recognition nothing = Recognition::nothing_heard();
    const Recognition a_fails = Recognition::failed("google recognition request failed: 403 Forbidden");
    const Recognition b_fails = Recognition::failed("whisper recognition connection failed: reply too large");
    // `asked` is how many recognizers, counted from the front, must have been called. `answered`
    // tells silence after a real answer from silence because each one failed or there was none.
    struct Case {
        const char* name;
        std::vector<Recognition> answers;
        std::size_t asked;
        std::optional<std::string> text;
        std::vector<std::string> failures;
        bool answered;
    };
    // With {a_fails, nothing, heard}, the first failure is kept and the second is asked; its
    // "nothing heard" ends the search, so the third is not called and there is no text.
    const Case cases[] = {
        {"the first hears", {heard, b_fails}, 1, "turn on the light", {}, true},
        {"a failure moves on", {a_fails, heard}, 2, "turn on the light", {a_fails.text}, true},
        {"nothing heard does not", {nothing, heard}, 1, std::nullopt, {}, true},
        {"nothing heard after a failure", {a_fails, nothing, heard}, 2, std::nullopt, {a_fails.text}, true},
        {"an empty transcript is an answer", {empty_transcript, heard}, 1, "", {}, true},
        {"all fail: silence, one line each", {a_fails, b_fails}, 2, std::nullopt, {a_fails.text, b_fails.text}, false},
        {"one that fails alone", {b_fails}, 1, std::nullopt, {b_fails.text}, false},
        {"none at all", {}, 0, std::nullopt, {}, false},
    };
    const std::vector<unsigned char> phrase = {'f', 'L', 'a', 'C'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted recognizers{c.answers, {}};
        const PhraseRecognition result = recognize_in_order(recognizers.steps(), phrase, 16000);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.failures, c.failures);
        EXPECT_EQ(result.answered, c.answered);
        std::vector<std::string> expected_asks;
        for (std::size_t i = 0; i < c.asked; ++i)
            expected_asks.push_back(std::to_string(i) + ": fLaC @ 16000");
        // Comparing the whole list catches a call too many, a wrong order and an altered phrase or
        // rate at once.
        EXPECT_EQ(recognizers.asked, expected_asks) << "each asked, in order, for the same phrase";
    }
}

}  // namespace
