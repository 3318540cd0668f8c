/*
 * Pins the personality table and the matching of spoken switch requests against it. The expected
 * table is a second, hand-kept copy, and the first test compares the two record by record,
 * position included. The later tests look records up by key to check prompts and phrase lists,
 * then run whole utterances through the switch and expect one record or null. Order is part of the
 * contract: an utterance that matches two records goes to the earlier one, so moving a record
 * changes behaviour and fails here.
 */
#include "engine/personalities.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct Record {
    const char* key;
    const char* label;
    const char* colour;
    const char* voice;
    // Rate and pitch are compared as text, sign and unit included: "+25%" and "25%" would not be
    // equal.
    const char* rate;
    const char* pitch;
};

// The whole table, in the order switching tests it.
const Record expected_records[] = {
    {"meanie", "MEAN", "#ff0000", "en-US-ChristopherNeural", "+25%", "-5Hz"},
    {"ass", "ass?", "#fbe4be", "en-US-ChristopherNeural", "+25%", "-5Hz"},
    {"zesty", "ZESTY", "#ff00d4", "en-US-AriaNeural", "+30%", "-10Hz"},
    {"hungry", "HUNGRY", "#44ff00", "en-US-ChristopherNeural", "+25%", "-5Hz"},
    {"stupid", "BABY", "#00fff2", "en-US-ChristopherNeural", "+25%", "-5Hz"},
    {"depressed", "DEPRESSED", "#433c75", "en-US-EricNeural", "+1%", "-20Hz"},
    {"fasttalker", "FAST TALKER", "#ffff00", "en-US-ChristopherNeural", "+200%", "+100Hz"},
    {"philosophical", "PHILOSOPHICAL", "#00ffaa", "en-US-EricNeural", "-5%", "-5Hz"},
    {"tung_tung", "TUNG TUNG TUNG SAHUR", "#ff9100", "en-US-ChristopherNeural", "+25%", "-5Hz"},
    {"normal", "NORMAL", "#ffffff", "en-US-ChristopherNeural", "+25%", "-5Hz"},
};

}  // namespace

TEST(Personalities, TableHoldsTheTenRecordsInSwitchOrder)
{
    auto all = personalities();
    // An ASSERT, because the loop indexes the expected array by the real table's size: an eleventh
    // record would make it read past the end.
    ASSERT_EQ(all.size(), std::size(expected_records));
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& want = expected_records[i];
        SCOPED_TRACE(want.key);
        EXPECT_EQ(all[i].key, want.key);
        EXPECT_EQ(all[i].label, want.label);
        EXPECT_EQ(all[i].colour, want.colour);
        EXPECT_EQ(all[i].voice, want.voice);
        EXPECT_EQ(all[i].rate, want.rate);
        EXPECT_EQ(all[i].pitch, want.pitch);
        // Compares addresses, not contents: the lookup has to return a pointer into the same
        // storage that personalities() exposes, so neither may hand out copies.
        EXPECT_EQ(find_personality(want.key), &all[i]);
    }
    EXPECT_EQ(normal_personality().key, "normal");
    // An unknown key gives null; it does not fall back to the normal record.
    EXPECT_EQ(find_personality("nobody"), nullptr);
}

TEST(Personalities, PromptsOpenWithTheNameAndCarryTheirQuotedPhrases)
{
    for (const auto& p : personalities()) {
        SCOPED_TRACE(std::string(p.key));
        // One record has a longer name. The comma and blank belong to the check, so "TavroAI
        // sahur" would not pass for the plain name.
        std::string_view opening = p.key == "tung_tung" ? "your name is TavroAI sahur, " : "your name is TavroAI, ";
        EXPECT_TRUE(p.prompt.starts_with(opening));
    }
    // The searches are exact in case and spelling: "didnt" has no apostrophe and "ABOUT" must
    // stand in capitals.
    EXPECT_NE(find_personality("normal")->prompt.find("didnt work"), std::string_view::npos);
    EXPECT_NE(find_personality("normal")->prompt.find("ABOUT"), std::string_view::npos);
    EXPECT_NE(find_personality("zesty")->prompt.find("slay"), std::string_view::npos);
    EXPECT_NE(find_personality("ass")->prompt.find("ass poop explosions"), std::string_view::npos);
    EXPECT_NE(find_personality("stupid")->prompt.find("babababa wibibibi"), std::string_view::npos);
    EXPECT_NE(find_personality("stupid")->prompt.find("*staring into space*"), std::string_view::npos);
    for (auto phrase : {"tung tung tung sahur", "TUNG TUNG GOD", "TUNG TUNG TUNG GOD!", "tounge"})
        EXPECT_NE(find_personality("tung_tung")->prompt.find(phrase), std::string_view::npos) << phrase;
}

TEST(Personalities, FormattingRuleIsWordForWord)
{
    // The two literals join into one string, so the blank after "respond" and the capital N in
    // "markdowN" are both compared.
    EXPECT_EQ(formatting_rule(),
              "never use newlines, bullet points, asterisks, dashes, or any markdowN formatting. always respond "
              "in one single line no matter what. dont go down skipping huge lines!");
}

TEST(Personalities, SwitchPhrasesAreLowerCaseAndCounted)
{
    const std::pair<const char*, size_t> counts[] = {
        {"meanie", 4}, {"ass", 4}, {"zesty", 4}, {"hungry", 8}, {"stupid", 4},
        {"depressed", 4}, {"fasttalker", 4}, {"philosophical", 4}, {"tung_tung", 13}, {"normal", 2},
    };
    for (auto [key, count] : counts) {
        const Personality* p = find_personality(key);
        // Stops the test before the next line would read through a null pointer.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->phrases.size(), count) << key;
        // The utterances in the last test match in any mix of case. A capital letter inside a
        // phrase could not be found in lower-cased text, so that phrase would be dead.
        for (auto phrase : p->phrases)
            for (char c : phrase)
                EXPECT_FALSE(c >= 'A' && c <= 'Z') << phrase;
    }
    // Index and spelling are both pinned, "tour" included; a phrase inserted ahead of it fails
    // here as well as in the count.
    EXPECT_EQ(find_personality("meanie")->phrases[2], "change tour personality to mean");
    EXPECT_EQ(find_personality("tung_tung")->phrases.back(), "change your personality to a triple t");
}

// A phrase counts wherever it occurs, even when it ends inside a word: "to assistant" selects ass.
// Table order decides, not spoken order: with "go back to normal" said first and zesty second,
// zesty still wins because its record comes earlier.
TEST(Personalities, SwitchTargetOfUtterances)
{
    // nullptr key: no switch, the utterance goes to the chat service.
    const std::pair<const char*, const char*> cases[] = {
        {"please change personality to zesty now", "zesty"},
        {"change your personality to a mean one", nullptr},  // no meanie phrase occurs in it
        {"Change Your Personality To Mean", "meanie"},
        {"CHANGE PERSONALITY TO A MEAN", "meanie"},
        {"change your personality to zesty and go back to normal", "zesty"},  // first set in order wins
        {"go back to normal and change your personality to zesty", "zesty"},
        {"change your personality to assistant", "ass"},
        {"change your personality to normal", nullptr},
        {"go back to normal", "normal"},
        {"could you change back to normal please", "normal"},
        {"change your personality to a hungary", "hungry"},
        {"change personality to hungry", "hungry"},
        {"change your personality to a baby", "stupid"},
        {"change personality to depressed", "depressed"},
        {"change your personality to fast talker", "fasttalker"},
        {"change personality to a philosophical", "philosophical"},
        {"change your personality to tongue tongue tongue", "tung_tung"},
        {"change personality to a tong tong tong", "tung_tung"},
        {"change your personality to a triple t", "tung_tung"},
        {"change personality to triple t", nullptr},
        {"change  personality to zesty", nullptr},  // two blanks: not the phrase
        {"changepersonality to zesty", nullptr},
        {"", nullptr},
        {"what is the weather", nullptr},
        {"caf\xc3\xa9 change personality to zesty \xf0\x9f\x98\x80", "zesty"},
    };
    for (auto [utterance, key] : cases) {
        const Personality* got = switch_target(utterance);
        // Null is handled apart because the other branch reads the key; the test of got there
        // turns a missing match into a failure, not a crash.
        if (key == nullptr)
            EXPECT_EQ(got, nullptr) << utterance << " -> " << (got ? got->key : "");
        else
            EXPECT_TRUE(got && got->key == key) << utterance << " -> " << (got ? got->key : "none");
    }
}
