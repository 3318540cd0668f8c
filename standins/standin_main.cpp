// standin chat|recognizer|transcription|voice [--port N] [--key K] [--tls CERT KEY] [--audio MP3]
//                                              [--demo] [--path P] [--model M]
//
// Serves a local stand-in for one online service on 127.0.0.1 (port 0 or no
// --port: an ephemeral one), prints "listening on <port>" and serves until
// SIGTERM or SIGINT, or until its standard input, when that is a pipe,
// reaches end of file (so a parent that dies takes it along). --key is the
// key clients must present (default "standin-key"; all but voice); --tls
// serves HTTPS (voice: wss://) with that PEM certificate and key. --path and
// --model (chat and transcription): the request path and model a client
// must use, as a local OpenAI-compatible server has its own (default: the
// service's /openai/v1/chat/completions and llama-3.3-70b-versatile, or
// /openai/v1/audio/transcriptions and whisper-large-v3-turbo).
//
// transcription: an OpenAI-compatible /audio/transcriptions service that
// reads the multipart/form-data body strictly and decodes the FLAC file.
//
// --demo: the chat stand-in answers each request that finds its queue empty
// in character, with canned lines per personality (found from the system
// prompt) that say they are a demo; the voice stand-in speaks each request's
// text with espeak-ng (MP3 by lame). The recognizers ignore it.
//
// voice: the read-aloud WebSocket service at
// ws://127.0.0.1:PORT/consumer/speech/synthesize/readaloud/edge/v1, as strict
// as VoiceStandin; without --demo it sends the MP3 of --audio, or else a
// short phrase it makes with espeak-ng and lame at start-up.
//
// Control endpoints (never logged as service requests):
//   POST /__standin/script   a reply object, or a JSON array of them, appended
//                            to the queue; each request takes the next one
//                            (voice: behaviour names, see below, replacing the queue)
//   POST /__standin/default  one reply object: the answer once the queue is empty
//                            (voice: a behaviour name, or {"behaviour": name})
//   GET  /__standin/log      {"requests":[{"method","path","query":{name:value},
//                            "headers":{lower-case name:value},"body","body_bytes",
//                            "connection"}...],"violations":[text...],"connections":N}
//                            (bodies that are not UTF-8 show U+FFFD for bad bytes)
//                            voice: {"connections":[{"target","path","query":[[name,value]],
//                            "headers","server_name","status","refusal","messages",
//                            "request_id","ssml","voice" (short name),"rate","pitch",
//                            "volume","text","problems","unused","client_closed","finished",
//                            "turn_end_sent","audio_bytes_sent"}...],"violations":[text...]}
//   POST /__standin/reset    empties queue, log and violations; restores the default
//
// Voice behaviours, one per connection: "speak" (the default), "refuse" (403),
// "refuse_without_date", "reject_voice", "no_audio", "close_halfway",
// "drop_halfway", "never_end", "malformed_frame", "unauthorized" (401),
// "rate_limited" (429), "server_error" (500), "endless_audio",
// "endless_metadata", "huge_text_frame".
//
// A reply object; every field is optional:
//   "make":         a builder of the service, whose reply the other fields amend:
//                   chat: "ok" (+"content", "finish_reason"), "error" (+"status",
//                   "message", "type", "code"), "invalid_key", "context_length_exceeded",
//                   "request_too_large" (413), "rate_limited" (+"retry_after_s"),
//                   "server_error" (+"status"), "stall";
//                   recognizer: "transcript" (+"text"), "nothing_intelligible",
//                   "empty_body", "empty_alternative", "html_error" (+"status"),
//                   "not_json", "stall";
//                   transcription: "text" (+"text"), "error" (+"status", "message",
//                   "type", "code"), "invalid_key", "rate_limited" (+"retry_after_s"),
//                   "server_error" (+"status"), "stall"
//   "status":       HTTP status (200)
//   "headers":      {"name": "value", ...} added to the reply
//   "content_type": ("application/json")
//   "body":         the body text, or "body_json": any JSON, sent serialised
//   "delay_ms":     wait before answering (0)
//   "action":       "answer" (default), "stall" (never answer until reset or
//                   stopped), "drop" (send headers and half the body, then close),
//                   "endless" (send the body over and over until the client hangs up)
//   "declared_bytes": with "endless", the Content-Length claimed (default 0: chunked)
// A request that breaks the service's protocol is logged with its violations
// and answered 400 with {"error":{"message":"stand-in: <violations>"}}; it
// takes no reply from the queue.
#include "standins/chat_standin.h"
#include "standins/demo_chat.h"
#include "standins/recognizer_standin.h"
#include "standins/spoken_mp3.h"
#include "standins/transcription_standin.h"
#include "standins/voice_control.h"
#include "standins/voice_standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace standin {
namespace {

struct Options {
    std::string service;
    int port = 0;
    std::string key = "standin-key";
    std::optional<TlsFiles> tls;
    std::string audio_file;
    bool demo = false;
    std::optional<std::string> path;   // --path; none: the service's own
    std::optional<std::string> model;  // --model
};

[[noreturn]] void usage()
{
    std::cerr << "usage: standin chat|recognizer|transcription|voice [--port N] [--key K] [--tls CERT KEY] "
                 "[--audio MP3] [--demo] [--path P] [--model M]\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv)
{
    Options o;
    if (argc < 2)
        usage();
    o.service = argv[1];
    if (o.service != "chat" && o.service != "recognizer" && o.service != "transcription" && o.service != "voice")
        usage();
    const bool openai_shaped = o.service == "chat" || o.service == "transcription";
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc)
            o.port = std::atoi(argv[++i]);
        else if (arg == "--key" && i + 1 < argc)
            o.key = argv[++i];
        else if (arg == "--tls" && i + 2 < argc) {
            o.tls = TlsFiles{argv[i + 1], argv[i + 2]};
            i += 2;
        } else if (arg == "--audio" && i + 1 < argc)
            o.audio_file = argv[++i];
        else if (arg == "--demo")
            o.demo = true;
        else if (arg == "--path" && i + 1 < argc && openai_shaped)
            o.path = argv[++i];
        else if (arg == "--model" && i + 1 < argc && openai_shaped)
            o.model = argv[++i];
        else
            usage();
    }
    return o;
}

bool stdin_is_pipe()
{
    struct stat s{};
    return fstat(STDIN_FILENO, &s) == 0 && (S_ISFIFO(s.st_mode) || S_ISSOCK(s.st_mode));
}

// Whichever stand-in runs, kept until the process ends.
struct Running {
    std::unique_ptr<ScriptedServer> http;
    std::unique_ptr<VoiceControl> voice_control;
    std::unique_ptr<VoiceStandin> voice;
    int port = 0;
};

Running start_http(const Options& options)
{
    Running r;
    if (options.service == "chat") {
        r.http = std::make_unique<ChatStandin>(options.key, options.tls, options.path.value_or(chat_path),
                                               options.model.value_or(chat_model));
        if (options.demo)
            r.http->set_responder(demo_chat_responder());
    } else if (options.service == "transcription") {
        r.http = std::make_unique<TranscriptionStandin>(options.key, options.tls,
                                                        options.path.value_or(transcription_path),
                                                        options.model.value_or(transcription_model));
    } else {
        r.http = std::make_unique<RecognizerStandin>(options.key, options.tls);
    }
    r.http->start(options.port);
    r.port = r.http->port();
    return r;
}

Running start_voice(const Options& options)
{
    Running r;
    VoiceStandinOptions v;
    v.port = static_cast<std::uint16_t>(options.port);
    if (options.tls) {
        v.cert_file = options.tls->cert_file;
        v.key_file = options.tls->key_file;
    }
    if (options.demo) {
        v.audio_for_text = [](const std::string& text) {
            try {
                return spoken_mp3(text);
            } catch (const std::exception& e) {
                // The client then reports a voice without audio; the stand-in goes on.
                std::cerr << "standin: " << e.what() << '\n';
                return std::string();
            }
        };
    } else if (!options.audio_file.empty()) {
        std::ifstream in(options.audio_file, std::ios::binary);
        if (!in)
            throw std::runtime_error("voice stand-in: cannot read " + options.audio_file);
        v.audio.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        v.audio_for_text = [mp3 = spoken_mp3("This is the voice stand-in speaking.")](const std::string&) {
            return mp3;
        };
    }
    r.voice_control = std::make_unique<VoiceControl>();
    v.control = [control = r.voice_control.get()](const ControlRequest& request) {
        return control->handle(request);
    };
    r.voice = std::make_unique<VoiceStandin>(std::move(v));
    r.voice_control->attach(r.voice.get());
    r.port = r.voice->port();
    return r;
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv)
{
    using namespace standin;
    const Options options = parse_options(argc, argv);

    // Blocked before any thread starts, so only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that hangs up must not end the process on the next write.
    std::signal(SIGPIPE, SIG_IGN);

    Running running;
    try {
        running = options.service == "voice" ? start_voice(options) : start_http(options);
    } catch (const std::exception& e) {
        std::cerr << "standin: " << e.what() << '\n';
        return 1;
    }
    std::cout << "listening on " << running.port << std::endl;

    if (stdin_is_pipe()) {
        std::thread([] {
            char buffer[256];
            while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            kill(getpid(), SIGTERM);
        }).detach();
    }
    int received = 0;
    sigwait(&stop_signals, &received);
    // A graceful stop would wait out idle keep-alive connections for seconds;
    // ending the process closes them at once.
    std::_Exit(0);
}
