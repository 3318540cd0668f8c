#include "engine/speech.h"

#include "engine/conversation.h"

#include <system_error>
#include <thread>

void speak(const SpeechOutput& output, const std::string& text, const StopSignal& stop)
{
    SharedState& state = output.state;
    if (stop.is_set()) {
        state.speaking = false;
        return;
    }
    state.speaking = true;

    try {
        const Personality& p = *state.chosen.load();
        output.synthesize({ascii_only(text), std::string(p.voice), std::string(p.rate), std::string(p.pitch)},
                          output.voice_file);

        std::error_code ec;
        if (!std::filesystem::exists(output.voice_file, ec)) {
            state.speaking = false;
            return;
        }
        std::this_thread::sleep_for(before_playback_wait);
        output.player.play_once(output.voice_file);
        // STOP also halts the music; waking on the signal just saves the rest of a poll.
        while (output.player.playing() && !stop.is_set())
            stop.wait_for(playback_poll_interval);
        output.player.unload();
    } catch (...) {
        state.speaking = false;
        throw;
    }

    std::this_thread::sleep_for(after_unload_wait);
    std::error_code ignored;  // an undeletable file is overwritten by the next synthesis
    std::filesystem::remove(output.voice_file, ignored);
    std::this_thread::sleep_for(after_delete_wait);
    state.speaking = false;
}
