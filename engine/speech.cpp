#include "engine/speech.h"

#include "engine/base/network_text.h"

#include <optional>
#include <thread>

using namespace base;
using namespace audio;
using namespace voice;

namespace {

struct Speech {
    std::string audio;  // empty: nothing to say
    AudioFormat format = AudioFormat::mp3;
};

// The online voice's MP3 or, its failure printed, the fallback's WAV.
Speech synthesize_reply(const SpeechOutput& output, const VoiceRequest& request, const StopSignal& stop)
{
    try {
        return {output.synthesize(request), AudioFormat::mp3};
    } catch (const std::exception& failure) {
        if (!output.fallback)
            throw;
        output.print_line(failure.what());
        if (stop.is_set())
            return {};
        return {output.fallback(request), AudioFormat::wav};
    }
}

}  // namespace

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
        Speech speech = synthesize_reply(
            output, {ascii_only(text), std::string(p.voice), std::string(p.rate), std::string(p.pitch)}, stop);
        if (speech.audio.empty()) {
            state.speaking = false;
            return;
        }
        const bool online = speech.format == AudioFormat::mp3;
        if (online)
            written = output.voice_file.write(speech.audio);
        std::this_thread::sleep_for(before_playback_wait);
        output.player.use_speaker(state.speaker.asked());  // a speaker chosen meanwhile plays this reply
        output.player.play_once(std::move(speech.audio),
                                online ? output.voice_file.path().string() : "the local voice", speech.format);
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
