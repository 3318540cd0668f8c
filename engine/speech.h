#pragma once
// Speech output: each reply synthesised into the voice file, played and
// deleted, with the pauses that keep listening from hearing the assistant.
#include "engine/player.h"
#include "engine/shared_state.h"
#include "engine/stop_signal.h"
#include "engine/voice_client.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

// What `speak` works with; the program passes the real client and player,
// tests their own.
struct SpeechOutput {
    SharedState& state;
    // Writes the whole MP3 for the request to the file, or throws.
    std::function<void(const VoiceRequest&, const std::filesystem::path&)> synthesize;
    Player& player;
    std::filesystem::path voice_file = "voice.mp3";
};

inline constexpr std::chrono::milliseconds before_playback_wait{500};
inline constexpr std::chrono::milliseconds playback_poll_interval{100};
inline constexpr std::chrono::milliseconds after_unload_wait{300};
inline constexpr std::chrono::milliseconds after_delete_wait{1000};

// Speaks `text` in the voice of the current personality and returns once
// playback has ended or been stopped and the pauses have passed. A failure
// of synthesis, loading or playing clears `speaking` and is thrown on.
void speak(const SpeechOutput& output, const std::string& text, const StopSignal& stop);
