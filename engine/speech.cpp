#include "engine/speech.h"

#include "engine/conversation.h"

#include <optional>
#include <thread>

void speak(const SpeechOutput& output, const std::string& text, const StopSignal& stop)
{
    SharedState& state = output.state;
    if (stop.is_set()) {
        state.speaking = false;
        return;
    }
    state.speaking = true;

    std::optional<FileIdentity> written;
    try {
        const Personality& p = *state.chosen.load();
        std::string audio =
            output.synthesize({ascii_only(text), std::string(p.voice), std::string(p.rate), std::string(p.pitch)});
        if (audio.empty()) {
            state.speaking = false;
            return;
        }
        written = output.voice_file.write(audio);
        std::this_thread::sleep_for(before_playback_wait);
        output.player.play_once(std::move(audio), output.voice_file.path().string());
        // STOP also halts the music; waking on the signal just saves the rest of a poll.
        while (output.player.playing() && !stop.is_set())
            stop.wait_for(playback_poll_interval);
        output.player.unload();
    } catch (...) {
        state.speaking = false;
        throw;
    }

    std::this_thread::sleep_for(after_unload_wait);
    if (written)
        output.voice_file.remove(*written);  // an undeletable file is overwritten by the next synthesis
    std::this_thread::sleep_for(after_delete_wait);
    state.speaking = false;
}
