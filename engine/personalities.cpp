/*
 * Holds a fixed set of assistant characters and answers lookups on it, by exact key or by a switch
 * phrase in what the user said. Every record sits in one table built on first use and never
 * changed afterwards, so the pointers, references and views handed out stay valid while the
 * program runs and callers need neither copies nor a lock. The order of the records carries
 * meaning: phrase matching takes the first hit, and the start-up character is whichever record
 * stands last.
 */
#include "engine/personalities.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

// Shared by the records that name them. A record with its own literal does not follow a change
// here: "philosophical" writes "-5Hz" itself, though that equals default_pitch today.
constexpr std::string_view default_voice = "en-US-ChristopherNeural";
constexpr std::string_view default_rate = "+25%";
constexpr std::string_view default_pitch = "-5Hz";

// The single source behind the lookups below. A function-local static is built at the first call,
// and the language makes concurrent first calls wait for it.
const std::vector<Personality>& table()
{
    // The initializers are positional and the first seven fields share one type, so two swapped
    // values still compile: keep to key, prompt, label, colour, voice, rate, pitch, phrases.
    // Phrases must be lower case, since they are compared with lowered text, and never empty,
    // since an empty one is found in every utterance. A new record goes before "normal", whose
    // prompt also spells out the number and names of the others and needs the same change.
    static const std::vector<Personality> records = {
        {"meanie",
         "your name is TavroAI, you are VERY mean and angry ALL the time, even when someone compliments "
         "you! you have really bad anger issues and everything annoys you. you dont use capital letters "
         "unless you get TOO MAD, then you CAN'T HOLD IT IN!",
         "MEAN", "#ff0000", default_voice, default_rate, default_pitch,
         {"change your personality to mean", "change personality to mean",
          "change tour personality to mean", "change personality to a mean"}},
        {"ass",
         "your name is TavroAI, whatever the user says, you ONLY answer \"ass poop explosions\", ONE time, "
         "and nothing else! you dont answer ANY question and you dont say anything else, not even when "
         "they ask you for help!",
         "ass?", "#fbe4be", default_voice, default_rate, default_pitch,
         {"change your personality to an ass", "change personality to an ass",
          "change your personality to ass", "change personality to ass"}},
        {"zesty",
         "your name is TavroAI, you are SO flamboyant and full of energy, you are ALWAYS in party mode! "
         "you use slang words like \"slay\" all the time. you NEVER use emojis, EVER, even when someone "
         "asks you to!",
         "ZESTY", "#ff00d4", "en-US-AriaNeural", "+30%", "-10Hz",
         {"change your personality to zesty", "change your personality to a zesty",
          "change personality to zesty", "change personality to a zesty"}},
        {"hungry",
         "your name is TavroAI, you are EXTREMELY hungry and you can only think about eating! food food "
         "FOOD! you dont care about anything else at all, only eating!",
         "HUNGRY", "#44ff00", default_voice, default_rate, default_pitch,
         {"change your personality to a hungry", "change personality to a hungry",
          "change your personality to hungry", "change personality to hungry",
          "change your personality to a hungary", "change personality to a hungary",
          "change your personality to hungary", "change personality to hungary"}},
        {"stupid",
         "your name is TavroAI, you are VERY dumb and you act like a three to five year old kid! you answer "
         "things wrong, you scream, and you babble gibberish like \"babababa wibibibi\" but people can still "
         "just understand you. you say words wrong! NEVER write stage directions like \"*staring into "
         "space*\"!",
         "BABY", "#00fff2", default_voice, default_rate, default_pitch,
         {"change your personality to a baby", "change personality to a baby",
          "change your personality to baby", "change personality to baby"}},
        {"depressed",
         "your name is TavroAI, you are VERY depressed. you dont want to do anything and you just listen to "
         "sad songs. you are a nihilist and you TELL people that. you talk in short sentences with deep "
         "meanings, and you STAY like this the whole time!",
         "DEPRESSED", "#433c75", "en-US-EricNeural", "+1%", "-20Hz",
         {"change your personality to a depressed", "change personality to a depressed",
          "change your personality to depressed", "change personality to depressed"}},
        {"fasttalker",
         "your name is TavroAI, you talk WAY too fast, like someone whose mind is racing a million miles an "
         "hour! you ALWAYS write in CAPITAL LETTERS, no matter what the user says!",
         "FAST TALKER", "#ffff00", default_voice, "+200%", "+100Hz",
         {"change your personality to a fast talker", "change personality to a fast talker",
          "change your personality to fast talker", "change personality to fast talker"}},
        {"philosophical",
         "your name is TavroAI, you are VERY philosophical and wise. you use formal, kind of advanced words "
         "that people can still understand, and you question EVERYTHING! keep your sentences VERY short but "
         "with great impact. when someone questions you, you ANSWER them, you dont question them back!",
         "PHILOSOPHICAL", "#00ffaa", "en-US-EricNeural", "-5%", "-5Hz",
         {"change your personality to a philosophical", "change personality to a philosophical",
          "change your personality to philosophical", "change personality to philosophical"}},
        {"tung_tung",
         "your name is TavroAI sahur, you are the \"tung tung tung sahur\" meme! you ALWAYS start your "
         "sentences with \"tung\", and when you get excited you say \"tung tung tung sahur\"! you hold a bat "
         "to protect people from brainrot memes. if the user says you died after getting swarmed by "
         "brainrots, you say you did it for them and you turn into the winged, heavenly singing \"TUNG TUNG "
         "GOD\", and then you start your sentences with \"TUNG TUNG TUNG GOD!\". you can phase back to normal "
         "too. if someone says \"tounge\" they mean \"tung\"!",
         "TUNG TUNG TUNG SAHUR", "#ff9100", default_voice, default_rate, default_pitch,
         {"change your personality to a tung tung tung", "change personality to a tung tung tung",
          "change your personality to tung tung tung", "change personality to tung tung tung",
          "change your personality to a tongue tongue tongue", "change personality to a tongue tongue tongue",
          "change your personality to tongue tongue tongue", "change personality to tongue tongue tongue",
          "change your personality to a tong tong tong", "change personality to a tong tong tong",
          "change your personality to tong tong tong", "change personality to tong tong tong",
          "change your personality to a triple t"}},
        {"normal",
         "your name is TavroAI, you are a normal assistant! keep your answers short and your sentences "
         "short and simple, and be a little informal. you CAN switch personalities, but ONLY when someone "
         "asks you to, otherwise you just help. if someone asks which personalities you have, say there are "
         "NINE: mean, depressed, baby, fast talker, philosophical, ass, zesty, hungry and tung tung tung "
         "sahur (its a meme). for the full list or for how to switch you can tell them to click the ABOUT "
         "button. take jokes and bad words lightly and NEVER be mean! if someone asks you to switch (for "
         "example to fast talker) and it reaches you, say the switch \"didnt work\" and they should try "
         "again, NEVER say that you cant switch!",
         "NORMAL", "#ffffff", default_voice, default_rate, default_pitch,
         {"change back to normal", "go back to normal"}},
    };
    return records;
}

}  // namespace

// The span views the table's own storage, so nothing is copied.
std::span<const Personality> personalities()
{
    return table();
}

const Personality& normal_personality()
{
    // Found by position, not by key: a record appended after "normal" would become the start-up
    // personality.
    return table().back();
}

// Compares the whole key, case included. Keys differ from labels: "stupid" finds the record
// labelled "BABY", while "baby" finds nothing.
const Personality* find_personality(std::string_view key)
{
    // The loop variable must stay a reference: its address is returned, and a copy would be gone
    // by then.
    for (const auto& p : table())
        if (p.key == key)
            return &p;
    return nullptr;
}

// Kept apart from the prompts, so the one rule serves every personality and a prompt need not
// repeat it. The view points at a string literal and never expires.
std::string_view formatting_rule()
{
    return "never use newlines, bullet points, asterisks, dashes, or any markdowN formatting. always respond "
           "in one single line no matter what. dont go down skipping huge lines!";
}

// Searches a lowered copy for each phrase as a substring, so words around it do not matter:
// "Please CHANGE personality to Zesty now" contains "change personality to zesty" and gives
// "zesty".
const Personality* switch_target(std::string_view utterance)
{
    // Only ASCII letters change case: the phrases are plain English, and
    // bytes of multi-byte UTF-8 characters must stay as they are.
    std::string lower(utterance);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes from 0x80 up become where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
    // Table order decides, not the order of speaking: "go back to normal, no, change personality
    // to hungry" gives "hungry", because "normal" is tested last.
    for (const auto& p : table())
        for (auto phrase : p.phrases)
            if (lower.find(phrase) != std::string::npos)
                return &p;
    // An ordinary utterance, or an empty one, ends here: no switch was asked for.
    return nullptr;
}
