// The conversation worker with in-process doubles for every service.
#include "engine/audio/microphone.h"
#include "engine/conversation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <variant>

using namespace base;
using namespace audio;
using namespace chat;

namespace {

using namespace std::chrono_literals;

// Kept apart from std::string so that a script entry says whether its text is returned or thrown:
// the doubles throw it as a std::runtime_error with this message.
struct Failure {
    std::string message;
};

// Scripted services: each listen takes the next utterance; when the script
// runs out, the conversation is stopped (as STOP would) and nothing is heard.
class Script {
public:
    // A plain string is returned as heard text, while a Failure and a MicrophoneError are both
    // thrown. They are separate alternatives because the worker waits before the next turn after a
    // MicrophoneError.
    std::deque<std::variant<std::string, Failure, MicrophoneError>> heard;
    // Used up one per request. A script must hold a reply for each turn that reaches the chat,
    // since front() on an empty deque is undefined.
    std::deque<std::variant<std::string, Failure>> replies;
    // Once set it stays set, so each later reply fails to be spoken, not just the next one.
    std::optional<std::string> speak_failure;

    std::vector<History> requests;
    std::vector<std::string> events;  // console lines, labels, shown and spoken texts, in order
    // Counts the call that finds the script empty too, so a script run to its end shows one more
    // listen than it has entries.
    int listens = 0;
    int finishes = 0;
    // The value of listens when finish ran; -1 means it has not run.
    int finished_after_listens = -1;

    StopSignal stop;
    SharedState state;

    // The callbacks capture this, so the Script must stay in place and outlive the worker call.
    // Tests that need a special service take this set, replace single callbacks and call
    // conversation_worker themselves; finish and the display callbacks are left unset here.
    TurnServices services()
    {
        TurnServices s;
        s.listen = [this](const StopSignal&) -> std::string {
            ++listens;
            if (heard.empty()) {
                // Without this the worker would go on asking an empty script for utterances and
                // the test would not end.
                stop.set();
                return {};
            }
            auto next = heard.front();
            heard.pop_front();
            if (auto* f = std::get_if<Failure>(&next))
                throw std::runtime_error(f->message);
            // Thrown as its own type, not as a runtime_error with the same text, so the worker can
            // tell a microphone failure from the others.
            if (auto* m = std::get_if<MicrophoneError>(&next))
                throw *m;
            return std::get<std::string>(next);
        };
        s.ask_chat = [this](const History& h, const StopSignal&) -> std::string {
            // A copy is taken because the history grows from turn to turn; each entry must show
            // what that one request contained.
            requests.push_back(h);
            auto next = replies.front();
            replies.pop_front();
            if (auto* f = std::get_if<Failure>(&next))
                throw std::runtime_error(f->message);
            return std::get<std::string>(next);
        };
        s.speak_reply = [this](const std::string& text, const StopSignal&) {
            // Recorded before the possible throw, so a reply whose speech fails still shows up in
            // the events, ahead of the failure's own line.
            events.push_back("speak " + text);
            if (speak_failure)
                throw std::runtime_error(*speak_failure);
        };
        s.set_mode_label = [this](const Personality& p) {
            events.push_back("label " + std::string(p.label) + " " + std::string(p.colour));
        };
        s.show_text = [this](std::string text) { events.push_back("show " + text); };
        s.print_line = [this](std::string_view line) { events.push_back("print " + std::string(line)); };
        return s;
    }

    // Runs the whole conversation on the calling thread and returns when the worker ends, so the
    // recorded fields can be read afterwards without locking.
    void run()
    {
        TurnServices s = services();
        s.finish = [this] {
            ++finishes;
            finished_after_listens = listens;
        };
        conversation_worker(state, stop, s);
    }
};

// The key must name an existing personality: the lookup's result is dereferenced unchecked.
std::string prompt_of(const char* key)
{
    return std::string(find_personality(key)->prompt);
}

const std::string rule(formatting_rule());

}  // namespace

// The second request carries the first turn's question and reply, which shows that the history
// builds up. For each reply the console comes first, then the display, then speech, and only the
// first two carry the name prefix.
TEST(Conversation, AnsweredTurnsPrintShowAndSpeakInOrder)
{
    Script s;
    s.heard = {"Hello there", "And again"};
    s.replies = {"Hi!", "Hi again!"};
    s.run();

    ASSERT_EQ(s.requests.size(), 2u);
    EXPECT_EQ(s.requests[0], (History{{"system", prompt_of("normal")}, {"system", rule}, {"user", "Hello there"}}));
    EXPECT_EQ(s.requests[1], (History{{"system", prompt_of("normal")},
                                      {"system", rule},
                                      {"user", "Hello there"},
                                      {"assistant", "Hi!"},
                                      {"user", "And again"}}));
    EXPECT_EQ(s.events, (std::vector<std::string>{
                            "print TavroAI: Hi!", "show TavroAI: Hi!", "speak Hi!",
                            "print TavroAI: Hi again!", "show TavroAI: Hi again!", "speak Hi again!"}));
}

// The choice is made before the worker starts, so its opening history must be built from the
// shared state and not from a fixed default. The formatting rule still follows the prompt.
TEST(Conversation, FreshHistoryUsesThePersonalityChosenBefore)
{
    Script s;
    s.state.chosen = find_personality("depressed");
    s.heard = {"hi"};
    s.replies = {"meh"};
    s.run();
    ASSERT_EQ(s.requests.size(), 1u);
    EXPECT_EQ(s.requests[0][0].content, prompt_of("depressed"));
    EXPECT_EQ(s.requests[0][1].content, rule);
}

// Three utterances but two replies: the switch phrase is taken out before the chat is asked. It
// matches inside a longer sentence and whatever its case.
TEST(Conversation, SwitchIsSilentAndLeavesOnePromptForTheNextRequest)
{
    Script s;
    s.heard = {"hi", "Please CHANGE personality to zesty now", "what's up"};
    s.replies = {"hello", "slay"};
    s.run();

    EXPECT_EQ(s.state.chosen.load()->key, "zesty");
    ASSERT_EQ(s.requests.size(), 2u);
    // The earlier exchange is gone, and so is the formatting rule: a history made by a switch
    // holds the new prompt alone, unlike the one a conversation starts with.
    EXPECT_EQ(s.requests[1], (History{{"system", prompt_of("zesty")}, {"user", "what's up"}}));
    EXPECT_EQ(s.events, (std::vector<std::string>{"print TavroAI: hello", "show TavroAI: hello", "speak hello",
                                                  "label ZESTY #ff00d4",
                                                  "print TavroAI: slay", "show TavroAI: slay", "speak slay"}));
}

// Nothing was chosen before, so "normal" is already current. A worker that skipped the switch as a
// no-op would send five messages in the second request: prompt, rule, "one", "a" and "two".
TEST(Conversation, SwitchToTheCurrentPersonalityStillResetsTheHistory)
{
    Script s;
    s.heard = {"one", "go back to normal", "two"};
    s.replies = {"a", "b"};
    s.run();
    ASSERT_EQ(s.requests.size(), 2u);
    EXPECT_EQ(s.requests[1], (History{{"system", prompt_of("normal")}, {"user", "two"}}));
}

// Words close to a switch command must not change the personality or be swallowed; the sentence
// reaches the chat unaltered as the last user message.
TEST(Conversation, NearMissSwitchIsAnsweredAsAnOrdinaryMessage)
{
    Script s;
    s.heard = {"change your personality to a mean one"};
    s.replies = {"sure"};
    s.run();
    EXPECT_EQ(s.state.chosen.load()->key, "normal");
    ASSERT_EQ(s.requests.size(), 1u);
    EXPECT_EQ(s.requests[0].back(), (Message{"user", "change your personality to a mean one"}));
}

// The failed turn adds no assistant message, so two user messages stand side by side in the next
// request. Its error text is printed without the name prefix, and is neither shown nor spoken as a
// reply.
TEST(Conversation, FailedRequestPrintsOneLineAndKeepsTheUserMessage)
{
    Script s;
    s.heard = {"first", "second"};
    s.replies = {Failure{"chat request failed: 500 Internal Server Error"}, "ok"};
    s.run();

    ASSERT_EQ(s.requests.size(), 2u);
    EXPECT_EQ(s.requests[1], (History{{"system", prompt_of("normal")},
                                      {"system", rule},
                                      {"user", "first"},
                                      {"user", "second"}}));
    EXPECT_EQ(s.events, (std::vector<std::string>{"print chat request failed: 500 Internal Server Error",
                                                  "print TavroAI: ok", "show TavroAI: ok", "speak ok"}));
}

TEST(Conversation, ConsoleLineDropsNonAsciiWhileDisplayAndSpeechGetTheWholeReply)
{
    Script s;
    const std::string emoji_only = "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89";
    // Dropping the non-ASCII bytes leaves the spaces on both sides of the second group, hence the
    // two spaces in the expected "caf  ok".
    const std::string mixed = "caf\xc3\xa9 \xe2\x98\x95 ok";
    s.heard = {"a", "b"};
    s.replies = {emoji_only, mixed};
    s.run();
    EXPECT_EQ(s.events, (std::vector<std::string>{
                            "print TavroAI: ", "show TavroAI: " + emoji_only, "speak " + emoji_only,
                            "print TavroAI: caf  ok", "show TavroAI: " + mixed, "speak " + mixed}));
}

// One reply for three utterances: an empty one must end its turn before the chat is asked, or the
// single reply would be used up too early.
TEST(Conversation, NothingHeardEndsTheTurnQuietly)
{
    Script s;
    s.heard = {"", "", "hi"};
    s.replies = {"yo"};
    s.run();
    EXPECT_EQ(s.requests.size(), 1u);
    EXPECT_EQ(s.listens, 4);  // three scripted turns, then the one that stops
}

// A listen that throws sends no request, so three utterances give two requests. A speech failure
// comes after the reply was printed and shown, and adds a line of its own without undoing either.
TEST(Conversation, FailuresOfListeningAndSpeakingArePrintedAndTheLoopGoesOn)
{
    Script s;
    s.heard = {Failure{"listen broke"}, "hi", "again"};
    s.replies = {"one", "two"};
    s.speak_failure = "voice failed: no audio was received";
    s.run();
    EXPECT_EQ(s.events, (std::vector<std::string>{
                            "print listen broke",
                            "print TavroAI: one", "show TavroAI: one", "speak one",
                            "print voice failed: no audio was received",
                            "print TavroAI: two", "show TavroAI: two", "speak two",
                            "print voice failed: no audio was received"}));
    EXPECT_EQ(s.requests.size(), 2u);
}

TEST(Conversation, TheWorkerClosesWhatItOpenedAheadOnceWhenItEnds)
{
    Script script;
    script.heard = {"hello", Failure{"listening broke"}, "again"};
    script.replies = {"hi", "hi again"};
    script.run();
    // The script includes a failing turn, so a worker that closed up after each turn or each
    // failure would count more than one.
    EXPECT_EQ(script.finishes, 1);
    EXPECT_EQ(script.finished_after_listens, script.listens) << "after the last turn, not before";

    Script stopped;
    // Stopped before it starts, the worker has no turn at all, yet finish must still run.
    stopped.stop.set();
    stopped.run();
    EXPECT_EQ(stopped.finishes, 1);
}

// One case throws a standard exception, whose what() joins the given text and the error code's
// message with a colon. The other throws an int, which has no text and can only be caught by a
// catch-all, so it gets a fixed line.
TEST(Conversation, AFailureWhileClosingUpIsOneConsoleLineAndTheWorkerStillEnds)
{
    struct Case {
        std::function<void()> finish;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                      "cannot start a thread"); },
         "cannot start a thread: Resource temporarily unavailable"},
        {[] { throw 42; }, "unknown error"},
    };
    for (const Case& c : cases) {
        Script script;
        script.heard = {"hello"};
        script.replies = {"hi"};
        TurnServices s = script.services();
        // The worker is called directly because run() would put its own counting finish in place
        // of this one.
        s.finish = c.finish;
        EXPECT_NO_THROW(conversation_worker(script.state, script.stop, s)) << c.line;
        EXPECT_EQ(script.events, (std::vector<std::string>{"print TavroAI: hi", "show TavroAI: hi", "speak hi",
                                                           "print " + c.line}));
    }
}

TEST(Conversation, StoppedBeforeTheFirstTurnListensToNothing)
{
    Script s;
    s.stop.set();
    s.heard = {"hi"};
    s.run();
    EXPECT_EQ(s.listens, 0);
}

// A stop does not discard a reply that has already arrived. Speech is still called, and is handed
// the signal so that it can decide for itself.
TEST(Conversation, StopDuringARequestStillPrintsShowsAndHandsToSpeechThenEnds)
{
    Script s;
    s.heard = {"hi", "never heard"};
    TurnServices services = s.services();
    services.ask_chat = [&](const History&, const StopSignal&) {
        s.stop.set();  // STOP pressed while the request is in flight
        return std::string("late reply");
    };
    bool speak_saw_stop = false;
    services.speak_reply = [&](const std::string&, const StopSignal& stop) { speak_saw_stop = stop.is_set(); };
    conversation_worker(s.state, s.stop, services);
    // There is no "speak" entry because the replacement callback records only the state of the
    // signal.
    EXPECT_EQ(s.events, (std::vector<std::string>{"print TavroAI: late reply", "show TavroAI: late reply"}));
    EXPECT_TRUE(speak_saw_stop);  // speech output sees the stop and stays silent
    EXPECT_EQ(s.listens, 1);
}

TEST(Conversation, MicrophoneFailureWaitsBeforeTheNextTurn)
{
    Script s;
    s.heard = {MicrophoneError("microphone failed: no capture device"), "hi"};
    s.replies = {"hello"};
    std::vector<std::chrono::steady_clock::time_point> listened_at;
    TurnServices services = s.services();
    // Copied out before the callback is replaced; the wrapper would otherwise call itself.
    auto scripted_listen = services.listen;
    services.listen = [&](const StopSignal& stop) {
        // Taken before the scripted listen throws, so the gap between the first two times covers
        // the whole wait.
        listened_at.push_back(std::chrono::steady_clock::now());
        return scripted_listen(stop);
    };
    conversation_worker(s.state, s.stop, services);
    // Must stop the test on failure, as the next check reads the second element.
    ASSERT_GE(listened_at.size(), 2u);
    EXPECT_GE(listened_at[1] - listened_at[0], microphone_retry_delay);
    EXPECT_EQ(s.events.front(), "print microphone failed: no capture device");
}

TEST(Conversation, StopEndsTheWaitAfterAMicrophoneFailureAtOnce)
{
    Script s;
    s.heard = {MicrophoneError("microphone failed")};
    TurnServices services = s.services();
    auto scripted_listen = services.listen;
    services.listen = [&](const StopSignal& stop) {
        std::string heard;
        try {
            heard = scripted_listen(stop);
        } catch (...) {
            // Set while the exception is on its way to the worker, so the stop is already there
            // when the back-off begins. Rethrowing with a bare throw keeps the MicrophoneError
            // type that leads to that wait.
            s.stop.set();
            throw;
        }
        return heard;
    };
    auto started = std::chrono::steady_clock::now();
    conversation_worker(s.state, s.stop, services);
    // The time is the behaviour: a worker that slept out the back-off takes
    // all of it; one that STOP wakes took at most 13 ms under
    // AddressSanitizer on two cores beside a second build.
    EXPECT_LT(std::chrono::steady_clock::now() - started, microphone_retry_delay);
    EXPECT_EQ(s.listens, 1);
}

// What shows the turn hears of each stage the worker begins and of each
// failure, with the console's text, in order among the other calls; and
// nothing once the conversation is stopped.
TEST(Conversation, ReportsItsStagesAndFailuresAlongsideTheConsole)
{
    Script s;
    s.heard = {"Hello there", Failure{"microphone fell off"}, "again", "once more"};
    s.replies = {"Hi!", Failure{"chat request failed: 401 Invalid API Key"}, "Bye."};
    TurnServices services = s.services();
    services.display.stage = [&](TurnStage stage) {
        // Indexed by the enumerator's value, so the order here must follow that of TurnStage.
        const char* names[] = {"calibrating", "listening", "heard", "waiting", "speaking"};
        s.events.push_back(std::string("stage ") + names[static_cast<int>(stage)]);
    };
    services.display.failure = [&](std::string text) { s.events.push_back("failure " + text); };
    auto speak = services.speak_reply;
    services.speak_reply = [&](const std::string& text, const StopSignal& stop) {
        speak(text, stop);
        if (text == "Bye.")
            s.stop.set();  // STOP while the last reply is spoken
    };
    conversation_worker(s.state, s.stop, services);
    // The failed listen has no "stage waiting" before it, since that stage belongs to the chat
    // request. Each failure is printed first and then handed to the display with the same text.
    EXPECT_EQ(s.events, (std::vector<std::string>{
                            "stage waiting", "print TavroAI: Hi!", "show TavroAI: Hi!", "stage speaking", "speak Hi!",
                            "print microphone fell off", "failure microphone fell off",
                            "stage waiting", "print chat request failed: 401 Invalid API Key",
                            "failure chat request failed: 401 Invalid API Key",
                            "stage waiting", "print TavroAI: Bye.", "show TavroAI: Bye.", "stage speaking", "speak Bye."}));

    // A failure in the turn that STOP interrupted is printed, not shown.
    Script stopped;
    stopped.heard = {"hello"};
    stopped.replies = {Failure{"too late"}};
    TurnServices late = stopped.services();
    // Shared by both display callbacks, so a failure shown after the stop would raise it to 2.
    int shown = 0;
    late.display.stage = [&](TurnStage) { ++shown; };
    late.display.failure = [&](std::string) { ++shown; };
    late.ask_chat = [&](const History&, const StopSignal&) -> std::string {
        stopped.stop.set();
        throw std::runtime_error("too late");
    };
    conversation_worker(stopped.state, stopped.stop, late);
    EXPECT_EQ(shown, 1) << "only the waiting stage, before STOP";
    EXPECT_EQ(stopped.events, std::vector<std::string>{"print too late"});
}
