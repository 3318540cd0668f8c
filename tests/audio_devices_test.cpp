// Choosing a capture or playback device by a piece of its name, and SDL's
// device lists under its disk driver.
#include "engine/audio/audio_devices.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace audio;

namespace {

using Names = std::vector<std::string>;

TEST(ChooseDevice, PicksByThePieceOfTheNameAsked)
{
    const Names microphones = {"Built-in Audio Analog Stereo", "HD Pro Webcam C920 Analog Stereo",
                               "Jabra EVOLVE 20 Mono", "Jabra EVOLVE 20"};
    struct Case {
        const char* what;
        const char* asked;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"exact", "Built-in Audio Analog Stereo", "Built-in Audio Analog Stereo"},
        {"partial", "Webcam", "HD Pro Webcam C920 Analog Stereo"},
        {"partial, the first of several", "Analog Stereo", "Built-in Audio Analog Stereo"},
        {"case", "hd pro WEBCAM", "HD Pro Webcam C920 Analog Stereo"},
        {"exact, in another case", "jabra evolve 20", "Jabra EVOLVE 20"},
        // A name picked from the list opens that device, though another
        // listed earlier contains it.
        {"exact before partial", "Jabra EVOLVE 20", "Jabra EVOLVE 20"},
        {"missing", "Blue Yeti", std::nullopt},
        {"longer than any name", "Built-in Audio Analog Stereo 2", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& entry : cases)
        EXPECT_EQ(choose_device(microphones, entry.asked), entry.chosen) << entry.what;
    EXPECT_EQ(choose_device({}, "webcam"), std::nullopt) << "nothing listed";
}

TEST(ChooseDevice, TheLineForAMissingDeviceNamesWhatWasAskedAndWhatExists)
{
    EXPECT_EQ(missing_device_line(AudioDeviceKind::microphone, "Blue Yeti", {"Built-in Audio", "Webcam C270"}),
              "tavroai: no microphone is named like \"Blue Yeti\"; the default microphone is used. "
              "Microphones: \"Built-in Audio\", \"Webcam C270\".");
    EXPECT_EQ(missing_device_line(AudioDeviceKind::speaker, "headset", {}),
              "tavroai: no speaker is named like \"headset\"; the default speaker is used. Speakers: none listed.");
}

// SDL's disk driver lists one device each way.
class DiskDriverDevices : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    }
    void TearDown() override { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

    // What device_to_open says, and what it writes on standard error.
    static std::pair<std::string, std::string> open_and_say(AudioDeviceKind kind, std::string_view asked)
    {
        testing::internal::CaptureStderr();
        std::string name = device_to_open(kind, asked);
        return {name, testing::internal::GetCapturedStderr()};
    }
};

TEST_F(DiskDriverDevices, ListsTheDevicesOfEachKind)
{
    EXPECT_EQ(list_audio_devices(AudioDeviceKind::microphone), Names{"System audio capture device"});
    EXPECT_EQ(list_audio_devices(AudioDeviceKind::speaker), Names{"System audio output device"});
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    EXPECT_TRUE(list_audio_devices(AudioDeviceKind::microphone).empty()) << "audio not initialised";
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
}

TEST_F(DiskDriverDevices, AMissingNameIsSaidOnceAndTheDefaultIsOpened)
{
    const AudioDeviceKind mic = AudioDeviceKind::microphone;
    EXPECT_EQ(open_and_say(mic, ""), std::make_pair(std::string(), std::string())) << "nothing asked";
    EXPECT_EQ(open_and_say(mic, "CAPTURE"), std::make_pair(std::string("System audio capture device"), std::string()));

    const std::string line = "tavroai: no microphone is named like \"Blue Yeti\"; the default microphone is used. "
                             "Microphones: \"System audio capture device\".\n";
    EXPECT_EQ(open_and_say(mic, "Blue Yeti"), std::make_pair(std::string(), line));
    // A device is opened for each listening turn: the same text is not said again...
    EXPECT_EQ(open_and_say(mic, "Blue Yeti"), std::make_pair(std::string(), std::string()));
    // ...until it was found in between, or another text was asked.
    EXPECT_EQ(open_and_say(mic, "capture").second, "");
    EXPECT_EQ(open_and_say(mic, "Blue Yeti").second, line);
    EXPECT_NE(open_and_say(mic, "headset").second.find("\"headset\""), std::string::npos);
    // Each kind keeps its own.
    EXPECT_NE(open_and_say(AudioDeviceKind::speaker, "headset").second.find("no speaker is named like \"headset\""),
              std::string::npos);
    EXPECT_EQ(open_and_say(AudioDeviceKind::speaker, "OUTPUT"),
              std::make_pair(std::string("System audio output device"), std::string()));
}

}  // namespace
