/*
 * Turns a parsed chat request into a canned answer in character. The system prompt is matched back
 * to a personality key, the key picks a list of lines, and the number of user messages picks the
 * line within that list. The choice depends on the request alone, so no state is kept between
 * calls and the same conversation gets the same answer. The responder parses the recorded body and
 * wraps the chosen line as a completion.
 */
#include "standins/demo_chat.h"

#include "standins/chat_standin.h"

#include "engine/personalities.h"

#include <map>
#include <vector>

namespace standin {

using nlohmann::json;

namespace {

const std::map<std::string, std::vector<std::string>>& canned_lines()
{
    // Built on the first call and shared by later ones, so references into it stay valid. No list
    // may be empty, because demo_line takes a remainder by the list's size, and "normal" must
    // stay, because it is the fallback.
    static const std::map<std::string, std::vector<std::string>> lines = {
        {"normal",
         {"Hi! This is the TavroAI demo, so my answers are canned lines from a local stand-in.",
          "In this demo a stand-in answers; the real program asks a chat model. Try asking me to be zesty!",
          "Still a demo: no key, no internet, just me and a table of lines."}},
        {"meanie",
         {"ugh, a DEMO. you made me read canned lines. this is SO annoying.",
          "what now? i am only a demo stand-in and even THAT is too much for you!"}},
        {"ass", {"ass poop explosions (demo)"}},
        {"zesty",
         {"Slay! The demo is serving party mode, honey, even with canned lines!",
          "Okay this demo stand-in is totally slaying, no service needed!"}},
        {"hungry",
         {"Demo mode and I am STARVING. Do stand-ins get snacks? Food food food!",
          "I would trade this whole demo for a sandwich right now."}},
        {"stupid",
         {"babababa demo! me is a stand-in baby, wibibibi!",
          "two plus two is... fish? it is a demo, hehe!"}},
        {"depressed",
         {"A demo. Canned words. Nothing means anything anyway.",
          "Even my sadness is scripted in this demo."}},
        {"fasttalker",
         {"THIS IS THE DEMO AND I AM TALKING REALLY REALLY FAST BECAUSE THERE IS SO MUCH TO SAY!",
          "CANNED DEMO LINES, LOCAL STAND-IN, NO INTERNET, LET'S GO GO GO!"}},
        {"philosophical",
         {"A demo. Is a canned answer less true than a spoken one?",
          "We are all stand-ins in a demo, in the end."}},
        {"tung_tung",
         {"Tung! This is the demo, tung tung tung sahur!",
          "Tung, my bat guards even demo lines from brainrot."}},
    };
    return lines;
}

}  // namespace

std::string demo_personality(const json& request_body)
{
    const json messages = request_body.value("messages", json::array());
    // Only the first message can be the system prompt, and it must equal a personality's prompt
    // exactly: one extra space gives "normal".
    if (messages.is_array() && !messages.empty() && messages[0].value("role", "") == "system") {
        const std::string prompt = messages[0].value("content", "");
        for (const Personality& p : personalities())
            if (p.prompt == prompt)
                return std::string(p.key);
    }
    return "normal";
}

std::string demo_line(const json& request_body)
{
    std::size_t user_messages = 0;
    const json messages = request_body.value("messages", json::array());
    if (messages.is_array())
        for (const json& m : messages)
            user_messages += m.is_object() && m.value("role", "") == "user" ? 1 : 0;
    const auto& all = canned_lines();
    auto found = all.find(demo_personality(request_body));
    const auto& lines = found != all.end() ? found->second : all.at("normal");
    return lines[(user_messages == 0 ? 0 : user_messages - 1) % lines.size()];
}

ScriptedServer::Responder demo_chat_responder()
{
    return [](const RecordedRequest& request) {
        return ChatStandin::completion(demo_line(json::parse(request.body, nullptr, false)));
    };
}

}  // namespace standin
