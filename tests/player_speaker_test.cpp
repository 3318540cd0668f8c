// The audio output on a speaker asked for by name, under SDL's disk driver:
// it opens its file when the output is opened, so which file exists tells
// whether the output was opened again.
#include "engine/audio/player.h"
#include "standins/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

using namespace audio;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A WAV image of `frames` of a 440 Hz tone, 16-bit mono at 22050 Hz.
std::string tone_wav(std::uint32_t frames)
{
    constexpr std::uint32_t rate = 22050;
    std::string image;
    auto put = [&image](std::uint32_t value, int bytes) {
        for (int index = 0; index < bytes; ++index)
            image.push_back(static_cast<char>((value >> (8 * index)) & 0xff));
    };
    image += "RIFF";
    put(36 + 2 * frames, 4);
    image += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(rate, 4);
    put(rate * 2, 4);
    put(2, 2);
    put(16, 2);
    image += "data";
    put(2 * frames, 4);
    for (std::uint32_t frame = 0; frame < frames; ++frame)
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(frame * 2 * M_PI * 440 / rate))), 2);
    return image;
}

bool has_sound(const fs::path& raw)
{
    std::ifstream in(raw, std::ios::binary);
    char byte = 0;
    while (in.get(byte))
        if (byte != 0)
            return true;
    return false;
}

class SpeakerTest : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);
        output_to("start-up.raw");
    }
    void TearDown() override
    {
        player_.unload();
        Mix_CloseAudio();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    // Where the output goes if it is opened from now on.
    fs::path output_to(const char* name)
    {
        const fs::path file = dir_ / name;
        setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
        return file;
    }

    // Whether `asked` opened the output again, and the line it said on standard error.
    std::pair<bool, std::string> use_speaker(const char* asked, const char* next_file)
    {
        const fs::path file = output_to(next_file);
        testing::internal::CaptureStderr();
        player_.use_speaker(asked);
        const std::string said = testing::internal::GetCapturedStderr();
        // Our line alone: the disk driver writes its own as it opens.
        const size_t ours = said.find("tavroai:");
        return {fs::exists(file), ours == std::string::npos ? "" : said.substr(ours, said.find('\n', ours) + 1 - ours)};
    }

    standin::TempDir work_{"tavroai-speaker"};
    const fs::path& dir_ = work_.path();
    Player player_;
};

TEST_F(SpeakerTest, TheOutputMovesOnlyWhenAnotherSpeakerIsAsked)
{
    ASSERT_NO_THROW(open_audio_output());
    EXPECT_TRUE(fs::exists(dir_ / "start-up.raw"));

    // Nothing chosen: the output stays as it was opened, reply after reply.
    EXPECT_EQ(use_speaker("", "1.raw"), std::make_pair(false, std::string()));

    // The listed speaker by a piece of its name: opened there for the next reply, which plays on it.
    EXPECT_EQ(use_speaker("OUTPUT", "2.raw"), std::make_pair(true, std::string()));
    // The disk driver runs without delay here: the tone may be over before
    // anyone looks, so what shows it played is the sound in the file.
    player_.play_once(tone_wav(2205), "a tone", AudioFormat::wav);
    for (int poll = 0; poll < 100 && player_.playing(); ++poll)
        std::this_thread::sleep_for(10ms);
    player_.unload();
    EXPECT_TRUE(has_sound(dir_ / "2.raw"));
    EXPECT_EQ(use_speaker("System audio output device", "3.raw"), std::make_pair(false, std::string())) << "the same";

    // One that is not there: the default speaker, with one line.
    const std::string missing =
        "tavroai: no speaker is named like \"headset\"; the default speaker is used. "
        "Speakers: \"System audio output device\".\n";
    EXPECT_EQ(use_speaker("headset", "4.raw"), std::make_pair(true, missing));
    EXPECT_EQ(use_speaker("headset", "5.raw"), std::make_pair(false, std::string())) << "said once, already there";
    EXPECT_EQ(use_speaker("", "6.raw"), std::make_pair(false, std::string())) << "the default already";
}

TEST_F(SpeakerTest, StartUpOpensOnTheSpeakerAskedOrTheDefaultOne)
{
    testing::internal::CaptureStderr();
    ASSERT_NO_THROW(open_audio_output("no such speaker"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no speaker is named like \"no such speaker\""),
              std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ / "start-up.raw"));
    // It opened the default one: asking for that changes nothing.
    EXPECT_EQ(use_speaker("", "1.raw"), std::make_pair(false, std::string()));
}

TEST_F(SpeakerTest, ASpeakerThatCannotBeOpenedFailsThatReplyAndTheNextTriesAgain)
{
    ASSERT_NO_THROW(open_audio_output());
    output_to("no-such-directory/out.raw");
    try {
        player_.use_speaker("output");
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& failure) {
        EXPECT_NE(std::string(failure.what()).find("cannot open the speaker \"System audio output device\": "),
                  std::string::npos)
            << failure.what();
    }
    // Nothing can play meanwhile; the next reply opens it where it now can.
    EXPECT_THROW(player_.play_once(tone_wav(100), "a tone", AudioFormat::wav), std::runtime_error);
    EXPECT_EQ(use_speaker("output", "1.raw"), std::make_pair(true, std::string()));
    EXPECT_NO_THROW(player_.play_once(tone_wav(100), "a tone", AudioFormat::wav));
}

// A STOP while a newly chosen speaker is still being opened (a device slow
// to answer) does not wait for it: the player has let go of its music, so
// there is nothing to halt.
TEST_F(SpeakerTest, StopDoesNotWaitForASpeakerStillOpening)
{
    ASSERT_NO_THROW(open_audio_output());
    // The disk driver's file as a FIFO: opening it waits until a reader comes.
    const fs::path fifo = output_to("slow-speaker.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> opened{false};
    std::thread opening([&] {
        player_.use_speaker("output");
        opened = true;
    });
    std::this_thread::sleep_for(200ms);  // time to reach the device's opening
    auto stopping = std::async(std::launch::async, [] { stop_playback(); });
    const bool stopped = stopping.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "STOP waited for the speaker";
    EXPECT_FALSE(opened) << "the speaker was still opening when STOP came";

    // Let the opening finish: read what the driver writes until it closes.
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        char sink[4096];
        while (fd >= 0 && read(fd, sink, sizeof sink) > 0) {
        }
        if (fd >= 0)
            close(fd);
    });
    opening.join();
    stopping.wait();
    output_to("after.raw");
    player_.use_speaker("");  // closes the FIFO's output, which ends the reader
    reader.join();
}

}  // namespace
