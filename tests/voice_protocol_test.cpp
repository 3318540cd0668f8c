// The voice service's wire format, byte for byte, and the parsers' handling
// of whatever the network may deliver.
#include "engine/base/random_ids.h"
#include "engine/voice/voice_dates.h"
#include "engine/voice/voice_frames.h"
#include "engine/voice/voice_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace base;
using namespace voice;

using namespace voice;

namespace {

constexpr std::string_view token = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";

std::vector<std::uint8_t> bytes(std::string_view s)
{
    return {s.begin(), s.end()};
}

// A binary frame as the service builds it: big-endian header length first.
std::vector<std::uint8_t> binary_frame(std::string_view headers, std::string_view payload)
{
    std::vector<std::uint8_t> f = {static_cast<std::uint8_t>(headers.size() >> 8),
                                   static_cast<std::uint8_t>(headers.size() & 0xff)};
    f.insert(f.end(), headers.begin(), headers.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

const std::string audio_headers =
    "X-RequestId:025F36A205B5438982B944C077199122\r\nContent-Type:audio/mpeg\r\n"
    "X-StreamId:69B6AD0B57DB44289A2E44EB9D36FE88\r\nPath:audio\r\n";

}  // namespace

TEST(VoiceToken, MatchesTheKnownVectorThroughoutItsFiveMinuteWindow)
{
    const std::string expected = "42301B335578FEFDAE2637DED1ABD614505D432559EC08032B82048483726AFF";
    for (std::int64_t t : {1700000000LL - 200, 1700000000LL - 1, 1700000000LL, 1700000000LL + 99})
        EXPECT_EQ(sec_ms_gec(t, token), expected) << t;
    EXPECT_EQ(sec_ms_gec(1700000000 - 201, token), "5799CA10428681E64D7C6DAB8960712006ADFC75E04A71544B976110B3F0443E");
    EXPECT_EQ(sec_ms_gec(1700000000 + 100, token), "AE4CF72E466874182A75878E20EADA83D29A1C12CAD9C3E0E014CCE0BFA55880");
}

TEST(VoiceToken, DependsOnTheTrustedToken)
{
    EXPECT_NE(sec_ms_gec(1700000000, token), sec_ms_gec(1700000000, "0000"));
}

TEST(VoiceTimestamp, IsJavaScriptStyleUtcWithTwoDigitDay)
{
    EXPECT_EQ(js_timestamp(1700000000), "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)");
    EXPECT_EQ(js_timestamp(1699000000), "Fri Nov 03 2023 08:26:40 GMT+0000 (Coordinated Universal Time)");
    EXPECT_EQ(js_timestamp(951782400), "Tue Feb 29 2000 00:00:00 GMT+0000 (Coordinated Universal Time)");
    EXPECT_EQ(js_timestamp(0), "Thu Jan 01 1970 00:00:00 GMT+0000 (Coordinated Universal Time)");
}

TEST(VoiceConnection, TargetHasTheParametersInTheServiceOrder)
{
    EXPECT_EQ(connection_target("/consumer/speech/synthesize/readaloud/edge/v1", token,
                                "0123456789abcdef0123456789abcdef", "ABC", "1-143.0.3650.75"),
              "/consumer/speech/synthesize/readaloud/edge/v1?TrustedClientToken=6A5AA1D4EAFF4E9FB37E23D68491D6F4"
              "&ConnectionId=0123456789abcdef0123456789abcdef&Sec-MS-GEC=ABC&Sec-MS-GEC-Version=1-143.0.3650.75");
    // A setting's blank, & or # would end the value or the query early.
    EXPECT_EQ(connection_target("/v1", "a b&c", "id", "ABC", "1-2#3"),
              "/v1?TrustedClientToken=a%20b%26c&ConnectionId=id&Sec-MS-GEC=ABC&Sec-MS-GEC-Version=1-2%233");
}

TEST(VoiceConnection, IdsAreFreshVersion4UuidsInLowerCaseHex)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string id = new_uuid_hex();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(id[12], '4') << id;                                // version
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // variant
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
    std::string muid = new_muid();
    EXPECT_EQ(muid.size(), 32u);
    EXPECT_EQ(muid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << muid;
}

TEST(VoiceConnection, UpgradeHeadersImitateTheBrowserOfTheVersion)
{
    auto headers = upgrade_headers("1-143.0.3650.75", "0123456789ABCDEF0123456789ABCDEF");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Pragma", "no-cache"},
        {"Cache-Control", "no-cache"},
        {"Origin", "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold"},
        {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                       "Chrome/143.0.0.0 Safari/537.36 Edg/143.0.0.0"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Cookie", "muid=0123456789ABCDEF0123456789ABCDEF;"},
    };
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(upgrade_headers("1-130.0.2849.68", "X")[3].second,
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0");
}

TEST(VoiceMessages, SpeechConfigIsByteExact)
{
    EXPECT_EQ(speech_config_message("Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)"),
              "X-Timestamp:Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)\r\n"
              "Content-Type:application/json; charset=utf-8\r\n"
              "Path:speech.config\r\n\r\n"
              R"({"context":{"synthesis":{"audio":{"metadataoptions":{"sentenceBoundaryEnabled":"true",)"
              R"("wordBoundaryEnabled":"false"},"outputFormat":"audio-24khz-48kbitrate-mono-mp3"}}}})"
              "\r\n");
}

TEST(VoiceMessages, SsmlMessageIsByteExactWithTheBrowsersZ)
{
    EXPECT_EQ(ssml_message("0123456789abcdef0123456789abcdef",
                           "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)", "<speak/>"),
              "X-RequestId:0123456789abcdef0123456789abcdef\r\n"
              "Content-Type:application/ssml+xml\r\n"
              "X-Timestamp:Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)Z\r\n"
              "Path:ssml\r\n\r\n<speak/>");
}

TEST(VoiceMessages, SsmlCarriesVoiceProsodyAndEscapedText)
{
    EXPECT_EQ(ssml_document("en-US-EricNeural", "+1%", "-20Hz", "+0%", "Tom & Jerry <3 \"hi\" 'yo' >"),
              "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
              "<voice name='Microsoft Server Speech Text to Speech Voice (en-US, EricNeural)'>"
              "<prosody pitch='-20Hz' rate='+1%' volume='+0%'>Tom &amp; Jerry &lt;3 \"hi\" 'yo' &gt;"
              "</prosody></voice></speak>");
    // A voice name from the settings cannot break out of its attribute.
    EXPECT_EQ(ssml_document("en-US-It'sA&B<Neural", "+0%", "+0Hz", "+0%", "x"),
              "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
              "<voice name='Microsoft Server Speech Text to Speech Voice (en-US, It&apos;sA&amp;B&lt;Neural)'>"
              "<prosody pitch='+0Hz' rate='+0%' volume='+0%'>x</prosody></voice></speak>");
    // A control character is no XML 1.0 character: a reply's becomes a blank.
    EXPECT_THAT(ssml_document("en-US-EricNeural", "+0%", "+0Hz", "+0%", "a\x01" "300A\x1b" "b"),
                testing::HasSubstr("'>a 300A b</prosody>"));
    EXPECT_THROW(ssml_document("en-US-EricNeural", "25%", "-5Hz", "+0%", "x"), std::invalid_argument);
    EXPECT_THROW(ssml_document("en-US-EricNeural", "+25%", "-5", "+0%", "x"), std::invalid_argument);
    EXPECT_THROW(ssml_document("en-US-EricNeural", "+25%", "-5Hz", "loud", "x"), std::invalid_argument);
}

TEST(VoiceMessages, ShortVoiceNamesExpandAndOthersPassUnchanged)
{
    const std::string prefix = "Microsoft Server Speech Text to Speech Voice ";
    std::vector<std::pair<std::string, std::string>> cases = {
        {"en-US-ChristopherNeural", prefix + "(en-US, ChristopherNeural)"},
        {"en-US-AriaNeural", prefix + "(en-US, AriaNeural)"},
        {"en-US-EricNeural", prefix + "(en-US, EricNeural)"},
        {"zh-CN-liaoning-XiaobeiNeural", prefix + "(zh-CN-liaoning, XiaobeiNeural)"},
        {"fil-PH-AngeloNeural", prefix + "(fil-PH, AngeloNeural)"},
        {prefix + "(en-US, EricNeural)", prefix + "(en-US, EricNeural)"},
        {"en-US-Eric", "en-US-Eric"},              // not a neural voice
        {"EN-US-EricNeural", "EN-US-EricNeural"},  // language must be lower case
        {"en-us-EricNeural", "en-us-EricNeural"},  // region must be upper case
        {"en-US-Neural", "en-US-Neural"},          // no name before "Neural"
        {"e-US-EricNeural", "e-US-EricNeural"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(long_voice_name(in), out) << in;
}

TEST(VoiceMessages, ProsodyValuesMustBeSignedWithTheirUnit)
{
    for (std::string ok : {"+25%", "-5%", "+200%", "+0%", "+1%"})
        EXPECT_TRUE(is_valid_rate_or_volume(ok)) << ok;
    for (std::string bad : {"25%", "+%", "+25", "+2.5%", "+25 %", "++25%", "%", "", "+25%%"})
        EXPECT_FALSE(is_valid_rate_or_volume(bad)) << bad;
    for (std::string ok : {"-5Hz", "+100Hz", "-20Hz", "+0Hz"})
        EXPECT_TRUE(is_valid_pitch(ok)) << ok;
    for (std::string bad : {"5Hz", "-5hz", "-5", "+Hz", "-5 Hz", "-5%"})
        EXPECT_FALSE(is_valid_pitch(bad)) << bad;
}

TEST(VoiceMessages, ControlCharactersBecomeBlanksButLineBreaksAndTabsStay)
{
    std::string in;
    for (int c = 0; c < 32; ++c)
        in += static_cast<char>(c);
    std::string out = without_control_characters(in + "\x7f" + "ok");
    ASSERT_EQ(out.size(), in.size() + 3);
    for (int c = 0; c < 32; ++c) {
        char expected = (c == '\t' || c == '\n' || c == '\r') ? static_cast<char>(c) : ' ';
        EXPECT_EQ(out[static_cast<std::size_t>(c)], expected) << c;
    }
    EXPECT_EQ(out.substr(32), "\x7f" "ok");
}

TEST(VoiceMessages, EscapingReplacesAmpersandFirst)
{
    EXPECT_EQ(xml_escaped("&lt; a<b>c & \"d\" 'e'"), "&amp;lt; a&lt;b&gt;c &amp; \"d\" 'e'");
    EXPECT_EQ(xml_escaped("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(xml_escaped(""), "");
}

TEST(VoiceFrames, TextFramesAreReadByHeaderNameInAnyOrder)
{
    TextFrame a = parse_text_frame("X-RequestId:abc\r\nContent-Type:application/json; charset=utf-8\r\n"
                                   "Path:turn.start\r\n\r\n{\"context\":{}}");
    EXPECT_EQ(a.path, "turn.start");
    EXPECT_EQ(a.body, "{\"context\":{}}");
    TextFrame b = parse_text_frame("Path:turn.end\r\nX-RequestId:abc\r\n\r\n");
    EXPECT_EQ(b.path, "turn.end");
    EXPECT_EQ(b.body, "");
    EXPECT_EQ(parse_text_frame("path: response \r\n").path, "response");  // names ignore case
    EXPECT_THROW(parse_text_frame("X-RequestId:abc\r\n\r\n{}"), ProtocolError);
    EXPECT_THROW(parse_text_frame("Path turn.end\r\n\r\n"), ProtocolError);
    EXPECT_THROW(parse_text_frame(""), ProtocolError);
}

TEST(VoiceFrames, AudioFramesSplitAtTheBigEndianHeaderLength)
{
    auto frame = binary_frame(audio_headers, "\xff\xf3\x64\xc4 mp3");
    ASSERT_EQ(frame[0], 0);
    ASSERT_EQ(frame[1], 128);  // the captured example's length
    AudioFrame f = parse_audio_frame(frame);
    EXPECT_EQ(f.path, "audio");
    EXPECT_EQ(f.content_type, "audio/mpeg");
    EXPECT_EQ(f.payload, "\xff\xf3\x64\xc4 mp3");

    std::string long_headers = "Path:audio\r\nX-Padding:" + std::string(300, 'x') + "\r\n";
    const auto long_frame = binary_frame(long_headers, "xyz");  // the payload is a view into it
    AudioFrame g = parse_audio_frame(long_frame);
    EXPECT_EQ(g.payload, "xyz");
    EXPECT_FALSE(g.content_type);
}

TEST(VoiceFrames, MalformedBinaryFramesAreRejectedWithinTheirBounds)
{
    struct Case {
        std::vector<std::uint8_t> frame;
        std::string message_part;
    };
    std::vector<Case> cases = {
        {{}, "binary frame of 0 bytes"},
        {{0x00}, "binary frame of 1 bytes"},
        {{0x01, 0x00, 'P', 'a'}, "header length 256 exceeds the binary frame's 2 bytes"},
        {{0xff, 0xff}, "header length 65535 exceeds"},
        {{0x00, 0x03, 'P', 'a'}, "header length 3 exceeds"},
        {{0x00, 0x00, 0xff, 0xf3}, "without a Path"},
        {bytes(std::string("\x00\x0c", 2) + "Content-Type"), "header line without a colon"},
    };
    for (const Case& c : cases) {
        try {
            // An exact-size copy, so that a read past the end shows under sanitizers.
            std::vector<std::uint8_t> exact(c.frame);
            parse_audio_frame(exact);
            ADD_FAILURE() << "accepted: " << c.message_part;
        } catch (const ProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
}

TEST(VoiceFrames, RandomBytesNeverEscapeTheFrame)
{
    std::mt19937 random(7);
    auto valid = binary_frame(audio_headers, "payload");
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::uint8_t> frame;
        if (i % 2) {  // a valid frame cut short or corrupted in one byte
            frame.assign(valid.begin(), valid.begin() + static_cast<long>(random() % (valid.size() + 1)));
            if (!frame.empty())
                frame[random() % frame.size()] = static_cast<std::uint8_t>(random());
        } else {
            frame.resize(random() % 64);
            for (auto& b : frame)
                b = static_cast<std::uint8_t>(random());
        }
        AudioCollector c;
        try {
            c.on_binary_frame(frame);
            EXPECT_LE(c.audio().size(), frame.size());
        } catch (const ProtocolError&) {
        }
        try {
            c.on_text_frame(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
        } catch (const ProtocolError&) {
        }
    }
}

TEST(VoiceCollector, GathersAudioUntilTurnEnd)
{
    AudioCollector c;
    EXPECT_FALSE(c.on_text_frame("X-RequestId:a\r\nContent-Type:application/json; charset=utf-8\r\n"
                                 "Path:turn.start\r\n\r\n{}"));
    EXPECT_FALSE(c.on_text_frame("Path:response\r\nX-RequestId:a\r\n\r\n{}"));
    c.on_binary_frame(binary_frame(audio_headers, "one "));
    EXPECT_FALSE(c.on_text_frame("Path:audio.metadata\r\n\r\n{\"Metadata\":[]}"));
    c.on_binary_frame(binary_frame(audio_headers, "two"));
    c.on_binary_frame(binary_frame("X-RequestId:a\r\nPath:audio\r\n", ""));  // the empty final frame
    EXPECT_FALSE(c.turn_ended());
    EXPECT_TRUE(c.on_text_frame("Path:turn.end\r\n\r\n{}"));
    EXPECT_TRUE(c.turn_ended());
    EXPECT_EQ(c.audio(), "one two");
}

TEST(VoiceCollector, RejectsWhatTheProtocolDoesNotAllow)
{
    struct Case {
        std::string name;
        std::vector<std::uint8_t> binary;
        std::string text;
    };
    std::vector<Case> cases = {
        {"unknown text path", {}, "Path:turn.middle\r\n\r\n{}"},
        {"binary path other than audio", binary_frame("Path:video\r\nContent-Type:audio/mpeg\r\n", "x"), ""},
        {"other content type", binary_frame("Path:audio\r\nContent-Type:audio/wav\r\n", "x"), ""},
        {"data without content type", binary_frame("Path:audio\r\n", "x"), ""},
        {"audio/mpeg without data", binary_frame("Path:audio\r\nContent-Type:audio/mpeg\r\n", ""), ""},
    };
    for (const Case& c : cases) {
        AudioCollector collector;
        if (!c.text.empty())
            EXPECT_THROW(collector.on_text_frame(c.text), ProtocolError) << c.name;
        else
            EXPECT_THROW(collector.on_binary_frame(c.binary), ProtocolError) << c.name;
    }
}

TEST(VoiceClock, HttpDatesParseToUnixTime)
{
    EXPECT_EQ(parse_http_date("Tue, 14 Nov 2023 22:13:20 GMT"), 1700000000);
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    EXPECT_EQ(parse_http_date("Tue, 29 Feb 2000 00:00:00 GMT"), 951782400);
    EXPECT_EQ(parse_http_date(" Fri, 3 Nov 2023 08:26:40 GMT "), 1699000000);
    for (std::string bad : {"", "Tue, 14 Nov 2023 22:13:20", "Tue, 14 Nov 2023 22:13:20 UTC",
                            "Tuesday, 14-Nov-23 22:13:20 GMT", "Tue Nov 14 22:13:20 2023", "Tue, 30 Feb 2023 00:00:00 GMT",
                            "Tue, 14 Foo 2023 22:13:20 GMT", "Tue, 14 Nov 2023 24:13:20 GMT", "Tue, 14 Nov 23 22:13:20 GMT",
                            "Tue, 14 Nov 2023 22:13:20 GMTX"})
        EXPECT_FALSE(parse_http_date(bad)) << bad;
}
