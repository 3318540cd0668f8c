#include "engine/voice/local_voice.h"

#include "engine/voice/local_prosody.h"

#include <espeak-ng/espeak_ng.h>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace voice {

namespace {

// Loaded on first use rather than linked: linked, the library and its own
// dependencies would be mapped and relocated at every start-up.
constexpr const char* library_name = "libespeak-ng.so.1";
constexpr const char* voice_name = "en-us";  // the personalities' voices are all American English
// espeak-ng's own volume and pitch range: no personality changes them.
constexpr int normal_volume = 100;
constexpr int normal_pitch_range = 50;
constexpr std::size_t wav_header_bytes = 44;

// The library's functions this file calls.
struct Espeak {
    decltype(&espeak_ng_InitializePath) initialize_path;
    decltype(&espeak_ng_Initialize) initialize;
    decltype(&espeak_ng_InitializeOutput) initialize_output;
    decltype(&espeak_ng_GetSampleRate) sample_rate;
    decltype(&espeak_ng_SetVoiceByName) set_voice;
    decltype(&espeak_ng_SetParameter) set_parameter;
    decltype(&espeak_SetSynthCallback) set_synth_callback;
    decltype(&espeak_ng_Synthesize) synthesize;
    decltype(&espeak_ng_PrintStatusCodeMessage) print_status;
    decltype(&espeak_ng_ClearErrorContext) clear_error_context;
};

// What the callback fills during one synthesis: a WAV image whose header is
// written once the samples are all in.
struct Collection {
    std::string wav;
    std::size_t max_bytes = 0;
};

// espeak-ng's state is global and its API not thread-safe: everything below
// is touched only with engine_mutex held.
std::mutex engine_mutex;
bool engine_tried = false;  // started once per run, whatever came of it
std::optional<Espeak> engine;
int engine_sample_rate = 0;
std::string engine_failure;  // why it could not start
Collection* collecting = nullptr;

template <class Function>
void look_up(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (!function)
        throw std::runtime_error(std::string(library_name) + " has no " + name);
}

// espeak-ng's own text for `status`, with the file it concerns when
// `context` names one, as one line without the final full stop.
std::string status_text(const Espeak& api, espeak_ng_STATUS status, espeak_ng_ERROR_CONTEXT context = nullptr)
{
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out)
        return "espeak-ng status " + std::to_string(static_cast<unsigned>(status));
    api.print_status(status, out, context);
    std::fclose(out);
    std::string line(text, size);
    std::free(text);
    while (!line.empty() && (std::isspace(static_cast<unsigned char>(line.back())) || line.back() == '.'))
        line.pop_back();
    return line;
}

void check(const Espeak& api, espeak_ng_STATUS status, const std::string& prefix = {})
{
    if (status != ENS_OK)
        throw std::runtime_error(prefix + status_text(api, status));
}

int collect(short* samples, int count, espeak_EVENT*)
{
    if (!samples || count <= 0 || !collecting)
        return 0;
    Collection& c = *collecting;
    const std::size_t room = c.max_bytes - std::min(c.max_bytes, c.wav.size());
    const std::size_t bytes = std::min(room, 2 * static_cast<std::size_t>(count));
    c.wav.append(reinterpret_cast<const char*>(samples), bytes);
    return c.wav.size() >= c.max_bytes ? 1 : 0;  // 1: enough, synthesis ends
}

Espeak load()
{
    void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);  // kept for the run, as espeak-ng's state is
    if (!library)
        throw std::runtime_error(dlerror());
    Espeak api{};
    look_up(library, "espeak_ng_InitializePath", api.initialize_path);
    look_up(library, "espeak_ng_Initialize", api.initialize);
    look_up(library, "espeak_ng_InitializeOutput", api.initialize_output);
    look_up(library, "espeak_ng_GetSampleRate", api.sample_rate);
    look_up(library, "espeak_ng_SetVoiceByName", api.set_voice);
    look_up(library, "espeak_ng_SetParameter", api.set_parameter);
    look_up(library, "espeak_SetSynthCallback", api.set_synth_callback);
    look_up(library, "espeak_ng_Synthesize", api.synthesize);
    look_up(library, "espeak_ng_PrintStatusCodeMessage", api.print_status);
    look_up(library, "espeak_ng_ClearErrorContext", api.clear_error_context);
    return api;
}

void start()
{
    Espeak api = load();
    api.initialize_path(nullptr);  // the packaged data, or ESPEAK_DATA_PATH
    // espeak-ng sets LC_CTYPE to a UTF-8 locale as it starts; the rest of the
    // program keeps the one it had. The text it is given is ASCII.
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    const std::string ctype = current ? current : "C";
    espeak_ng_ERROR_CONTEXT context = nullptr;
    const espeak_ng_STATUS status = api.initialize(&context);
    std::setlocale(LC_CTYPE, ctype.c_str());
    if (status != ENS_OK) {
        std::string reason = status_text(api, status, context);
        api.clear_error_context(&context);
        throw std::runtime_error(reason);
    }
    // Samples handed back, never played by espeak-ng itself: no device of its own.
    check(api, api.initialize_output(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr));
    check(api, api.set_voice(voice_name));
    api.set_synth_callback(collect);
    engine_sample_rate = api.sample_rate();
    if (engine_sample_rate <= 0)
        throw std::runtime_error("espeak-ng gave no sample rate");
    engine = api;
}

void put_le(std::string& out, std::size_t at, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Fills in the RIFF header of a canonical 16-bit mono PCM WAV before the samples.
void write_wav_header(std::string& wav, int sample_rate)
{
    const auto data_bytes = static_cast<std::uint32_t>(wav.size() - wav_header_bytes);
    wav.replace(0, 4, "RIFF");
    put_le(wav, 4, 36 + data_bytes, 4);
    wav.replace(8, 8, "WAVEfmt ");
    put_le(wav, 16, 16, 4);  // the fmt chunk's size
    put_le(wav, 20, 1, 2);   // PCM
    put_le(wav, 22, 1, 2);   // mono
    put_le(wav, 24, static_cast<std::uint32_t>(sample_rate), 4);
    put_le(wav, 28, static_cast<std::uint32_t>(sample_rate) * 2, 4);  // bytes per second
    put_le(wav, 32, 2, 2);                                            // bytes per frame
    put_le(wav, 34, 16, 2);                                           // bits per sample
    wav.replace(36, 4, "data");
    put_le(wav, 40, data_bytes, 4);
}

// Byte 0x01 starts one of espeak-ng's embedded commands (volume, rate,
// pitch, voice), which it obeys even without its SSML flag, and a reply can
// hold it. No control character is meant to be spoken: all of C0 and DEL
// become blanks, so what a reply says is only ever read out.
std::string speakable_text(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return out;
}

bool nothing_to_say(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string local_voice_wav(const VoiceRequest& request)
{
    std::lock_guard lock(engine_mutex);
    if (!engine_tried) {
        engine_tried = true;
        try {
            start();
        } catch (const std::exception& e) {
            engine_failure = e.what();
        }
    }
    if (!engine)
        throw std::runtime_error("local voice failed: espeak-ng cannot start: " + engine_failure);
    const std::string text = speakable_text(request.text);
    if (nothing_to_say(text))
        return {};

    const Espeak& api = *engine;
    const LocalProsody prosody = local_prosody(request.rate, request.pitch);
    const std::string failed = "local voice failed: ";
    // espeak-ng keeps its settings from one synthesis to the next, whatever
    // changed them: each reply sets every one it is spoken with, the voice
    // first, as choosing a voice resets some of the others.
    check(api, api.set_voice(voice_name), failed);
    check(api, api.set_parameter(espeakVOLUME, normal_volume, 0), failed);
    check(api, api.set_parameter(espeakRANGE, normal_pitch_range, 0), failed);
    check(api, api.set_parameter(espeakRATE, prosody.rate_wpm, 0), failed);
    check(api, api.set_parameter(espeakPITCH, prosody.pitch, 0), failed);

    Collection c;
    c.wav.assign(wav_header_bytes, '\0');
    c.max_bytes = wav_header_bytes + 2 * static_cast<std::size_t>(engine_sample_rate) *
                                         static_cast<std::size_t>(std::chrono::seconds(max_local_speech).count());
    collecting = &c;
    const espeak_ng_STATUS status = api.synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER,
                                                   0, espeakCHARS_UTF8, nullptr, nullptr);
    collecting = nullptr;
    const bool cut_short = c.wav.size() >= c.max_bytes;
    if (!cut_short)
        check(api, status, failed);
    if (c.wav.size() == wav_header_bytes)
        return {};
    write_wav_header(c.wav, engine_sample_rate);
    return std::move(c.wav);
}

}  // namespace voice
