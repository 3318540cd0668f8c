#pragma once
// Speech output: each reply synthesised, written to the voice file, played
// from the bytes synthesis gave and the file deleted, with the pauses that
// keep listening from hearing the assistant. Optionally a second voice speaks
// a reply whose synthesis failed.
#include "engine/audio/player.h"
#include "engine/base/stop_signal.h"
#include "engine/shared_state.h"
#include "engine/voice/voice_client.h"
#include "engine/voice/voice_file.h"

#include <chrono>
#include <functional>
#include <string>

// What `speak` works with; the program passes the real client and player,
// tests their own.
struct SpeechOutput {
    SharedState& state;
    // The whole MP3 for the request, or throws.
    std::function<std::string(const voice::VoiceRequest&)> synthesize;
    audio::Player& player;
    voice::VoiceFile voice_file{};
    // Optional: the voice for a reply whose synthesis failed (local_voice.h),
    // as a WAV image (empty: nothing to say), or throws. Its speech is played
    // like the MP3 but never written to the voice file. Unset: the failure
    // passes on.
    std::function<std::string(const voice::VoiceRequest&)> fallback{};
    // Required with a fallback: prints the failure's line before it speaks.
    std::function<void(std::string_view)> print_line{};
};

inline constexpr std::chrono::milliseconds before_playback_wait{500};
inline constexpr std::chrono::milliseconds playback_poll_interval{100};
inline constexpr std::chrono::milliseconds after_unload_wait{300};
inline constexpr std::chrono::milliseconds after_delete_wait{1000};

// Speaks `text` in the voice of the current personality and returns once
// playback has ended or been stopped and the pauses have passed. A failure
// of synthesis, loading or playing clears `speaking` and is thrown on; a
// voice file that cannot be written silences nothing (VoiceFile says so).
// With a fallback, a failed synthesis is printed instead and the fallback
// speaks, with the same pauses and the same stop; its own failure is thrown
// on. A conversation stopped during the failed synthesis speaks no more.
void speak(const SpeechOutput& output, const std::string& text, const base::StopSignal& stop);
